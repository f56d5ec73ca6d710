// tessor-mcp-bridge driven by the official MCP TypeScript SDK client over stdio, against
// tessor-sim running in a throw-away data folder: the handshake, the tool list as the SDK
// validates it, a text tool, the screenshot image, a failing tool and an unknown tool, and what
// the client does while a call takes long: keep-alive pings, cancelling a call it gave up on,
// calls of several sessions at once, and a call that outlives the client's timeout because the
// client asked for progress.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

const bridgePath = process.env.TESSOR_BRIDGE_PATH;
const simPath = process.env.TESSOR_SIM_PATH;
assert.ok(bridgePath && simPath, 'TESSOR_BRIDGE_PATH and TESSOR_SIM_PATH must name the built programs');

let home;
let sim;
let simPort;
let client;
let bridgeStderr = '';
const slowCallMs = 3000;
const longCallMs = 12000;

// Starts tessor-sim with HOME pointing at `home` and resolves with its port once it has
// announced itself ("port: N" and "data folder: DIR" on standard output). One endpoint is
// scripted to take its time, as a command on a remote host does.
function startSim() {
  const scenario = join(home, 'scenario.json');
  writeFileSync(scenario, JSON.stringify({
    '/mcp/terminal/execute': { envelope: { ok: true, data: 'slow' }, delay_ms: slowCallMs },
    '/mcp/docker/exec': { envelope: { ok: true, data: 'long' }, delay_ms: longCallMs },
  }));
  return new Promise((resolve, reject) => {
    const child = spawn(simPath, ['--quiet', '--scenario', scenario], {
      env: { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`tessor-sim did not start: ${err}`)), 20000);
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /^port: (\d+)\ndata folder: (.*)\n/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve({ child, port: Number(match[1]), dataFolder: match[2] });
      }
    });
    child.on('error', (error) => { clearTimeout(timer); reject(error); });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`tessor-sim exited with ${code}: ${err}`));
    });
  });
}

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'tessor-sdk-test-'));
  const started = await startSim();
  sim = started.child;
  simPort = started.port;
  assert.equal(started.dataFolder, join(home, '.local', 'share', 'tessor'));

  // The SDK passes only a few safe variables (HOME, PATH, ...) on to the server, plus these;
  // HOME points the bridge at the stand-in's port file.
  const transport = new StdioClientTransport({
    command: bridgePath,
    args: [],
    env: { HOME: home },
    stderr: 'pipe',
  });
  transport.stderr?.on('data', (chunk) => { bridgeStderr += chunk; });
  client = new Client({ name: 'tessor-sdk-test', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  if (sim && sim.exitCode === null) {
    const exited = once(sim, 'exit');
    sim.kill('SIGTERM');
    const [code] = await exited;
    assert.equal(code, 0, 'tessor-sim stops cleanly on SIGTERM');
    assert.ok(!existsSync(join(home, '.local', 'share', 'tessor', 'mcp-port')),
      'tessor-sim removes its port file');
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

test('the handshake names the server and offers tools', () => {
  assert.deepEqual(client.getServerVersion(), { name: 'tessor-terminal', version: '1.0.0' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  const portFile = readFileSync(join(home, '.local', 'share', 'tessor', 'mcp-port'), 'utf8');
  assert.equal(portFile.trim(), String(simPort));
});

test('the tool list passes the SDK schema and holds the 31 tools', async () => {
  const { tools, nextCursor } = await client.listTools();
  assert.equal(nextCursor, undefined);
  assert.equal(tools.length, 31);
  assert.equal(new Set(tools.map((tool) => tool.name)).size, 31);
  assert.equal(tools[0].name, 'terminal_type');
  assert.equal(tools[30].name, 'list_sessions');
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, 'object', tool.name);
    assert.equal(typeof tool.description, 'string', tool.name);
    for (const name of tool.inputSchema.required ?? []) {
      assert.ok(name in tool.inputSchema.properties, `${tool.name}: required ${name} is declared`);
    }
  }
  const subnet = tools.find((tool) => tool.name === 'subnet_calc');
  assert.deepEqual(subnet.inputSchema, {
    type: 'object',
    properties: { cidr: { type: 'string', description: 'e.g. 192.168.1.0/24' } },
    required: ['cidr'],
  });
});

test('a text tool answers with its text', async () => {
  const result = await client.callTool({ name: 'subnet_calc', arguments: { cidr: '10.1.2.3/22' } });
  assert.equal(result.isError, undefined);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  const details = JSON.parse(result.content[0].text);
  assert.equal(details.network, '10.1.0.0');
  assert.equal(details.broadcast, '10.1.3.255');
  assert.equal(details.host_count, 1022);
  // The pretty form with a two-space indent reaches the client unchanged.
  assert.ok(result.content[0].text.startsWith('{\n  "address": "10.1.2.3",\n'));

  const password = await client.callTool({
    name: 'generate_password',
    arguments: { length: 32, symbols: false },
  });
  assert.match(password.content[0].text, /^[A-Za-z0-9]{32}$/);
});

test('the screenshot arrives as a PNG image', async () => {
  const result = await client.callTool({
    name: 'terminal_screenshot',
    arguments: { session_id: 'demo-rdp-1' },
  });
  assert.equal(result.content.length, 1);
  const [image] = result.content;
  assert.equal(image.type, 'image');
  assert.equal(image.mimeType, 'image/png');
  const png = Buffer.from(image.data, 'base64');
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.equal(png.subarray(12, 16).toString('latin1'), 'IHDR');
});

test('a failing tool and an unknown tool are JSON-RPC errors -32000', async () => {
  const cases = [
    {
      name: 'ping',
      arguments: { session_id: 'demo-ssh-1', target: 'example.org' },
      message: /cannot reach remote hosts; ping needs the real application/,
    },
    { name: 'terminal_screenshot', arguments: { session_id: 'nope' }, message: /No session with ID nope/ },
    { name: 'no_such_tool', arguments: {}, message: /Unknown tool: no_such_tool/ },
  ];
  for (const call of cases) {
    await assert.rejects(
      client.callTool({ name: call.name, arguments: call.arguments }),
      (error) => {
        assert.ok(error instanceof McpError, `${call.name}: ${error}`);
        assert.equal(error.code, -32000, call.name);
        assert.match(error.message, call.message);
        return true;
      },
    );
  }
  // The bridge keeps serving after failures and writes nothing to standard error.
  const sessions = await client.callTool({ name: 'list_sessions', arguments: {} });
  assert.match(sessions.content[0].text, /"id": "demo-rdp-1"/);
  assert.equal(bridgeStderr, '');
});

test('while a call waits, a ping is answered at once and a cancelled call is never answered',
  async () => {
    const errors = [];
    const previous = client.onerror;
    client.onerror = (error) => { errors.push(String(error)); };
    const slowCall = (options) => client.callTool(
      { name: 'terminal_execute', arguments: { session_id: 'demo-ssh-1', command: 'make' } },
      undefined, options);
    try {
      const slow = slowCall();
      const first = await Promise.race([slow.then(() => 'call'), client.ping().then(() => 'ping')]);
      assert.equal(first, 'ping', 'the ping waited for the call');
      assert.equal((await slow).content[0].text, 'slow');

      // The client gives up on a call and sends notifications/cancelled; it then forgets the id.
      const controller = new AbortController();
      const cancelled = slowCall({ signal: controller.signal });
      setTimeout(() => controller.abort('the user gave up'), 300);
      await assert.rejects(cancelled);
      const sessions = await client.callTool({ name: 'list_sessions', arguments: {} });
      assert.match(sessions.content[0].text, /"id": "demo-rdp-1"/);
      // Had the cancelled call been answered, its answer would have come by now, for an id the
      // client no longer knows.
      await new Promise((resolve) => { setTimeout(resolve, slowCallMs + 500); });
      assert.deepEqual(errors, []);
      assert.equal(bridgeStderr, '');
    } finally {
      client.onerror = previous;
    }
  });

test('calls on four sessions sent at once are answered together, not one after another',
  async () => {
    const started = Date.now();
    const answeredAt = [];
    const results = await Promise.all(['ssh-a', 'ssh-b', 'ssh-c', 'ssh-d'].map((session) =>
      client.callTool({ name: 'terminal_execute', arguments: { session_id: session, command: 'make' } })
        .then((result) => { answeredAt.push(Date.now() - started); return result; })));
    for (const result of results) assert.equal(result.content[0].text, 'slow');
    // One after another, the last would come three calls' time after the first.
    const spread = Math.max(...answeredAt) - Math.min(...answeredAt);
    assert.ok(spread < slowCallMs, `answered at ${answeredAt.join(', ')} ms`);
    assert.equal(bridgeStderr, '');
  });

test('a call longer than the client\'s timeout is kept alive by progress, when the client asks',
  async () => {
    const errors = [];
    const previous = client.onerror;
    client.onerror = (error) => { errors.push(String(error)); };
    const longCall = (options) => client.callTool(
      { name: 'docker_exec', arguments: { session_id: 'demo-ssh-1', container: 'c', command: 'make' } },
      undefined, { timeout: 7000, resetTimeoutOnProgress: true, ...options });
    try {
      const progress = [];
      const result = await longCall({ onprogress: (update) => { progress.push(update); } });
      assert.equal(result.content[0].text, 'long');
      assert.ok(progress.length >= 2, `progress seen: ${JSON.stringify(progress)}`);
      for (let i = 1; i < progress.length; ++i) {
        assert.ok(progress[i].progress > progress[i - 1].progress, JSON.stringify(progress));
      }
      assert.equal(progress[0].total, undefined);
      assert.match(progress[0].message, /^Waiting for Tessor to finish the call: \d+ s so far\.$/);

      // Without a handler the client sends no token: it times out at 7 s, as it chose, and
      // cancels the call, which is then never answered.
      const started = Date.now();
      await assert.rejects(longCall({}), (error) => {
        assert.ok(error instanceof McpError, String(error));
        assert.equal(error.code, -32001);
        return true;
      });
      const waited = Date.now() - started;
      assert.ok(waited >= 6900 && waited < 9500, `timed out after ${waited} ms`);
      const sessions = await client.callTool({ name: 'list_sessions', arguments: {} });
      assert.match(sessions.content[0].text, /"id": "demo-rdp-1"/);
      await new Promise((resolve) => { setTimeout(resolve, longCallMs - waited + 1000); });
      assert.deepEqual(errors, []);
      assert.equal(bridgeStderr, '');
    } finally {
      client.onerror = previous;
    }
  });
