// An MCP Bundle of tessor-mcp-bridge, unpacked by the bundle format's own tool (run.sh), read as
// a host reads it: the files it holds, its manifest and its icon; then the manifest's command,
// with ${__dirname} put in, started as a host starts it, must answer initialize, list exactly the
// manifest's tools with the manifest's texts, and carry a tool call to tessor-sim. With
// TESSOR_WINE set, the Windows bundle's programs run under wine, in wine's own %APPDATA%.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { accessSync, constants, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import { inflateSync } from 'node:zlib';

const bundleDir = process.env.TESSOR_BUNDLE_DIR;
const version = process.env.TESSOR_BUNDLE_VERSION;
const simPath = process.env.TESSOR_SIM_PATH;
const wine = process.env.TESSOR_WINE;
assert.ok(bundleDir && version && simPath,
  'TESSOR_BUNDLE_DIR, TESSOR_BUNDLE_VERSION and TESSOR_SIM_PATH must be set');

const manifest = JSON.parse(readFileSync(join(bundleDir, 'manifest.json'), 'utf8'));
const exe = wine ? '.exe' : '';
const startTimeoutMs = 60000;  // wine may take a while to start a program

function filesUnder(dir, prefix = '') {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory()
      ? filesUnder(join(dir, entry.name), `${prefix}${entry.name}/`)
      : [`${prefix}${entry.name}`]);
}

test('the bundle holds the manifest, the icon, the README, the licence and the bridge', () => {
  assert.deepEqual(filesUnder(bundleDir).sort(),
    ['LICENSE', 'README.md', 'icon.png', 'manifest.json', `server/tessor-mcp-bridge${exe}`]);
  assert.match(readFileSync(join(bundleDir, 'LICENSE'), 'utf8'), /^MIT License\n/);
  if (!wine) accessSync(join(bundleDir, manifest.server.entry_point), constants.X_OK);
});

test('the manifest describes the bridge for its system', () => {
  const expected = {
    manifest_version: '0.3',
    name: 'tessor-mcp-bridge',
    version,
    icon: 'icon.png',
    server: {
      type: 'binary',
      entry_point: `server/tessor-mcp-bridge${exe}`,
      mcp_config: { command: `\${__dirname}/server/tessor-mcp-bridge${exe}`, args: [] },
    },
    compatibility: { platforms: [wine ? 'win32' : 'linux'] },
    license: 'MIT',
  };
  for (const [key, value] of Object.entries(expected)) assert.deepEqual(manifest[key], value, key);
  assert.equal(manifest.user_config, undefined, 'the bridge takes no settings');
  for (const key of ['display_name', 'description', 'long_description']) {
    assert.equal(typeof manifest[key], 'string', key);
    assert.ok(manifest[key].length > 0, key);
  }
  assert.doesNotMatch(manifest.description, /\n/, 'the description is one line');
  assert.match(manifest.long_description, /running/);
  assert.ok(manifest.author.name.length > 0);
});

// The port file's places, as `%APPDATA%\Tessor\mcp-port` or `$HOME/.local/share/tessor/mcp-port`.
const portFilePaths = (text, pattern) => [...text.matchAll(pattern)].map((match) => match[1]);

test('the manifest names the port file where the README does, in the same order', () => {
  const readme = readFileSync(join(bundleDir, 'README.md'), 'utf8');
  // Windows paths with backslashes and %VARIABLE%, the others with slashes and $VARIABLE.
  const pattern = wine ? /(%[A-Z]+%(?:\\[A-Za-z.]+)*\\mcp-port)/g
    : /(\$[A-Z]+(?:\/[A-Za-z.]+)*\/mcp-port)/g;
  const named = portFilePaths(manifest.long_description, pattern);
  assert.deepEqual(named, wine
    ? ['%APPDATA%\\Tessor\\mcp-port', '%HOME%\\.local\\share\\tessor\\mcp-port']
    : ['$APPDATA/Tessor/mcp-port', '$HOME/.local/share/tessor/mcp-port']);
  // The README's own paragraph for this system names the same places, in backquotes.
  const quoted = new RegExp('`' + pattern.source + '`', 'g');
  const paragraphs = readme.split(/\n\s*\n/).map((paragraph) => portFilePaths(paragraph, quoted));
  assert.ok(paragraphs.some((paths) => JSON.stringify(paths) === JSON.stringify(named)),
    `no README paragraph names ${named.join(' then ')}`);
  // Both say that the file is read again when the application refuses a connection.
  assert.match(manifest.long_description, /refuses a connection[^.]*reads the port file again/);
  assert.match(manifest.long_description,
    /different terminal sessions run side by side[^.]*one session reach the application one after another, in the order/);
  assert.ok(/when the application refuses a connection[^.]*reads the port file again/i
    .test(readme.replace(/\s+/g, ' ')), 'the README says when the port file is read again');
});

// PNG's CRC-32 (the zlib one), over a chunk's type and data.
function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let bit = 0; bit < 8; bit++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return (crc ^ 0xffffffff) >>> 0;
}

test('the icon is a whole PNG image', () => {
  const png = readFileSync(join(bundleDir, manifest.icon));
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const chunks = [];
  for (let at = 8; at < png.length;) {
    const size = png.readUInt32BE(at);
    const type = png.subarray(at + 4, at + 8).toString('latin1');
    const data = png.subarray(at + 8, at + 8 + size);
    assert.equal(png.readUInt32BE(at + 8 + size), crc32(png.subarray(at + 4, at + 8 + size)), type);
    chunks.push({ type, data });
    at += 12 + size;
  }
  assert.deepEqual(chunks.map((chunk) => chunk.type), ['IHDR', 'IDAT', 'IEND']);
  const header = chunks[0].data;
  const width = header.readUInt32BE(0);
  const height = header.readUInt32BE(4);
  assert.deepEqual([...header.subarray(8)], [8, 6, 0, 0, 0], '8-bit RGBA, not interlaced');
  assert.deepEqual([width, height], [512, 512], 'the size that bundle hosts ask for');
  assert.deepEqual(manifest.icons, [{ size: `${width}x${height}`, src: manifest.icon }]);
  assert.equal(inflateSync(chunks[1].data).length, height * (1 + 4 * width));
});

// The conversation: tessor-sim, then the bundle's command, both ended by their process ids.
let home;
let sim;
let bridge;
let bridgeStderr = '';
const pendingLines = [];
const lineWaiters = [];

function program(path, args) {
  return wine ? [wine, [path, ...args]] : [path, args];
}

// Both programs look in $APPDATA/Tessor. Under wine they use wine's own %APPDATA%, as the
// application and the bridge do on Windows: wine sets that variable itself.
const programEnv = () => (wine ? { ...process.env } : { ...process.env, APPDATA: home });

// Starts tessor-sim and resolves once it has announced its port and data folder.
function startSim() {
  return new Promise((resolve, reject) => {
    const [command, args] = program(simPath, ['--quiet']);
    const child = spawn(command, args, {
      env: programEnv(),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`tessor-sim did not start: ${err}`));
    }, startTimeoutMs);
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /^port: (\d+)\r?\ndata folder: (.*?)\r?\n/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve({ child, dataFolder: match[2] });
      }
    });
    child.on('error', (error) => { clearTimeout(timer); reject(error); });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`tessor-sim exited with ${code}: ${err}`));
    });
  });
}

// The bundle's folder as the host names it to the server: a Windows path on Windows.
function hostDirname() {
  return wine ? execFileSync('winepath', ['-w', bundleDir], { encoding: 'utf8' }).trim() : bundleDir;
}

function nextLine() {
  if (pendingLines.length > 0) return Promise.resolve(pendingLines.shift());
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no answer; stderr: ${bridgeStderr}`)),
      startTimeoutMs);
    lineWaiters.push((line) => { clearTimeout(timer); resolve(line); });
  });
}

async function exchange(request) {
  bridge.stdin.write(`${JSON.stringify(request)}\n`);
  const line = await nextLine();
  const response = JSON.parse(line);
  assert.equal(response.id, request.id, line);
  assert.equal(response.error, undefined, line);
  return response.result;
}

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'tessor-bundle-test-'));
  const started = await startSim();
  sim = started.child;
  assert.match(started.dataFolder, wine ? /\\Tessor$/ : /\/Tessor$/);

  const dirname = hostDirname();
  const substitute = (text) => text.replaceAll('${__dirname}', dirname);
  const [command, args] = program(substitute(manifest.server.mcp_config.command),
    manifest.server.mcp_config.args.map(substitute));
  bridge = spawn(command, args, {
    env: programEnv(),
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  bridge.on('error', (error) => { bridgeStderr += `${error}\n`; });
  bridge.stderr.setEncoding('utf8');
  bridge.stderr.on('data', (chunk) => { bridgeStderr += chunk; });
  let buffered = '';
  bridge.stdout.setEncoding('utf8');
  bridge.stdout.on('data', (chunk) => {
    buffered += chunk;
    for (let end = buffered.indexOf('\n'); end >= 0; end = buffered.indexOf('\n')) {
      const line = buffered.slice(0, end);
      buffered = buffered.slice(end + 1);
      const waiter = lineWaiters.shift();
      if (waiter) waiter(line); else pendingLines.push(line);
    }
  });
});

// The exit status of `child`, which has been asked to end; past the time it is killed by its id.
async function exitStatus(child) {
  const exited = once(child, 'exit');
  const timer = setTimeout(() => child.kill('SIGKILL'), startTimeoutMs);
  const [code] = await exited;
  clearTimeout(timer);
  return code;
}

// Both programs are ended whatever happens to the other, so that a failure cannot leave one
// running and hold the test run open.
after(async () => {
  let bridgeStatus = 0;
  let simStatus = 0;
  try {
    if (bridge && bridge.exitCode === null) {
      bridge.stdin.end();
      bridgeStatus = await exitStatus(bridge);
    }
  } finally {
    if (sim && sim.exitCode === null) {
      sim.kill('SIGINT');
      simStatus = await exitStatus(sim);
    }
    if (home) rmSync(home, { recursive: true, force: true });
  }
  assert.equal(bridgeStatus, 0, 'the bridge ends at the end of its input');
  assert.equal(simStatus, 0, 'tessor-sim stops cleanly on SIGINT');
});

test('the bundled bridge answers initialize as the bridge does', async () => {
  const result = await exchange({
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'host', version: '1' } },
  });
  assert.deepEqual(result.serverInfo, { name: 'tessor-terminal', version: '1.0.0' });
  assert.deepEqual(result.capabilities, { tools: {} });
  bridge.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
});

test('tools/list gives the manifest\'s 31 tools, names and descriptions alike', async () => {
  const { tools } = await exchange({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
  assert.equal(tools.length, 31);
  assert.deepEqual(tools.map(({ name, description }) => ({ name, description })), manifest.tools);
});

test('a tool call reaches tessor-sim through the bundled bridge', async () => {
  const result = await exchange({
    jsonrpc: '2.0', id: 3, method: 'tools/call',
    params: { name: 'subnet_calc', arguments: { cidr: '10.1.2.3/22' } },
  });
  assert.equal(result.content[0].type, 'text');
  const details = JSON.parse(result.content[0].text);
  assert.equal(details.network, '10.1.0.0');
  assert.equal(details.host_count, 1022);
  assert.equal(bridgeStderr, '');
});
