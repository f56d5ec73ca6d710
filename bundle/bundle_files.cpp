// tessor-bundle-files: writes the two files of the MCP Bundle that the build makes rather than
// copies. manifest.json takes its tools from the catalogue the bridge announces, so the two cannot
// drift; icon.png is drawn here. Run by the build, never shipped.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "json/value.h"
#include "json/writer.h"
#include "tools/catalogue.h"

namespace {

// Both outputs are built fully in memory before anything touches the disk. `main` checks the
// arguments and picks the platform entry, `manifest` assembles a JSON document from them and the
// tool catalogue, and `icon_png` turns the pixels from `icon_rows` into compressed, checksummed
// PNG chunks. Writing starts only once the icon has succeeded, so a compression failure leaves the
// output directory untouched.
constexpr char usage[] =
    "Usage: tessor-bundle-files OUTPUT_DIR VERSION PLATFORM ENTRY_POINT\n"
    "Writes OUTPUT_DIR/manifest.json and OUTPUT_DIR/icon.png for the MCP Bundle of\n"
    "tessor-mcp-bridge. PLATFORM is win32 or linux; ENTRY_POINT is the bridge's path inside the\n"
    "bundle, e.g. server/tessor-mcp-bridge.exe.\n";

// Where the bridge looks for the port file, in the words of the system the bundle is for: under
// APPDATA when it is set, else under HOME, on both systems (backend/port_discovery.cpp). The
// README names the same paths in the same order, and the bundle's test compares the two.
struct PlatformText {
  // Serves twice: `main` matches the PLATFORM argument against it, and `manifest` writes it as the
  // sole entry of `compatibility.platforms`.
  std::string_view platform;
  std::string_view port_file;
};
constexpr PlatformText platform_texts[] = {
    {"win32", "%APPDATA%\\Tessor\\mcp-port, or else %HOME%\\.local\\share\\tessor\\mcp-port"},
    {"linux", "$APPDATA/Tessor/mcp-port, or else $HOME/.local/share/tessor/mcp-port"},
};

// The icon's width and height: the size that bundle hosts ask for.
constexpr int icon_size = 512;
constexpr char icon_size_text[] = "512x512";

std::string long_description(std::string_view port_file) {
  std::string text =
      "The bridge gives the assistant tools that act through the Tessor desktop application: "
      "typing into and reading from its terminal sessions, running commands, RDP screenshots "
      "and input, SFTP file access, network diagnostics and more. It does none of the work "
      "itself: every tool call goes to the application's local API on 127.0.0.1.\n\n"
      "Tessor must be running before the host starts the bridge. The bridge reads the port of "
      "that API at start-up from the port file that the running application keeps at ";
  text += port_file;
  text +=
      "; without it the bridge stops at once with one line on standard error. When the "
      "application refuses a connection (it was restarted on another port), the bridge reads "
      "the port file again and follows it. Tool calls of different terminal sessions run side "
      "by side, at most 8 at once, and are answered as they end; the calls of one session reach "
      "the application one after another, in the order they were sent. It takes no settings, "
      "keeps no state, and never logs requests, arguments or replies.";
  return text;
}

tessor::json::Document manifest(std::string_view version, const PlatformText& platform,
                                std::string_view entry_point) {
  using tessor::json::Document;
  using tessor::json::Value;
  Document document;
  auto text = [&](std::string_view value) { return document.string(value); };

  // Each tool as "tools/list" announces it, so the manifest shows the assistant's own texts.
  Document announced = tessor::tools::tools_list_result();
  tessor::json::ArrayBuilder tools(document);
  for (const Value& entry : tessor::json::get_member(announced.root(), "tools")->as_array()) {
    tools.push_back(
        document.object({{"description", document.copy_of(*get_member(entry, "description"))},
                         {"name", document.copy_of(*get_member(entry, "name"))}}));
  }

  std::string command = "${__dirname}/";
  command += entry_point;
  Value server = document.object(
      {{"entry_point", text(entry_point)},
       {"mcp_config", document.object({{"args", document.array({})}, {"command", text(command)}})},
       {"type", text("binary")}});

  document.set_root(document.object({
      {"author", document.object({{"name", text("The tessor-mcp-bridge developers")}})},
      {"compatibility",
       document.object({{"platforms", document.array({text(platform.platform)})}})},
      {"description",
       text("Tools for an AI assistant that act through the Tessor desktop application: "
            "terminal sessions, SFTP, RDP screenshots and network diagnostics.")},
      {"display_name", text("Tessor MCP Bridge")},
      {"icon", text("icon.png")},
      {"icons", document.array({document.object(
                    {{"size", text(icon_size_text)}, {"src", text("icon.png")}})})},
      {"license", text("MIT")},
      {"long_description", text(long_description(platform.port_file))},
      {"manifest_version", text("0.3")},
      {"name", text("tessor-mcp-bridge")},
      {"server", server},
      {"tools", tools.finish()},
      {"version", text(version)},
  }));
  return document;
}

// The icon: a terminal window (a dark rounded square) with a prompt, drawn with 4x4 samples per
// pixel for smooth edges. The shapes are laid out on a 128-unit square and scaled to the icon's
// size.
constexpr double icon_scale = icon_size / 128.0;

struct Point {
  double x;
  double y;
};

// Projects p onto the line through a and b, then clamps t to 0..1 so that points beyond an end
// measure to that end, which gives strokes round caps. For a = (34, 50), b = (60, 68) and p = (30,
// 50), t is -104/1000, clamped to 0, and the distance is 4. a and b must differ, or the division
// is 0/0.
double distance_to_segment(Point p, Point a, Point b) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// Clamps p to the inner square of corner centres and compares the remaining distance with the
// radius. With 6, 122 and 22 the centres span 28..100: (6, 64) is 22 away and inside, (6, 6) is
// about 31 away and outside. high - low must be at least twice the radius, as `std::clamp` needs
// ordered bounds.
bool inside_rounded_square(Point p, double low, double high, double radius) {
  double cx = std::clamp(p.x, low + radius, high - radius);
  double cy = std::clamp(p.y, low + radius, high - radius);
  return std::hypot(p.x - cx, p.y - cy) <= radius;
}

using Colour = std::array<double, 4>;  // red, green, blue, opacity, each 0..1

Colour sample_colour(Point p) {
  constexpr Colour clear = {0, 0, 0, 0};
  constexpr Colour window = {0.11, 0.15, 0.22, 1};
  constexpr Colour title_bar = {0.20, 0.26, 0.35, 1};
  constexpr Colour prompt = {0.37, 0.92, 0.83, 1};
  if (!inside_rounded_square(p, 6, 122, 22)) return clear;
  // Two strokes 12 pixels wide meet at (60, 68), where their round ends form the joint. y grows
  // downwards, so the title bar is at the top.
  bool on_chevron = distance_to_segment(p, {34, 50}, {60, 68}) <= 6 ||
                    distance_to_segment(p, {60, 68}, {34, 86}) <= 6;
  bool on_cursor = p.x >= 68 && p.x <= 98 && p.y >= 80 && p.y <= 90;
  if (on_chevron || on_cursor) return prompt;
  if (p.y <= 30) return title_bar;
  return window;
}

// Rows of red, green, blue and opacity bytes, each row led by PNG's filter byte 0 (none).
std::vector<unsigned char> icon_rows() {
  constexpr int samples = 4;
  std::vector<unsigned char> rows;
  rows.reserve(static_cast<std::size_t>(icon_size) * (1 + 4 * icon_size));
  for (int y = 0; y < icon_size; ++y) {
    rows.push_back(0);
    for (int x = 0; x < icon_size; ++x) {
      Colour sum = {0, 0, 0, 0};
      for (int sy = 0; sy < samples; ++sy) {
        for (int sx = 0; sx < samples; ++sx) {
          Point p{(x + (sx + 0.5) / samples) / icon_scale, (y + (sy + 0.5) / samples) / icon_scale};
          Colour c = sample_colour(p);
          for (int i = 0; i < 3; ++i) sum[i] += c[i] * c[3];
          sum[3] += c[3];
        }
      }
      double opacity = sum[3] / (samples * samples);
      for (int i = 0; i < 3; ++i) {
        double channel = sum[3] > 0 ? sum[i] / sum[3] : 0;
        rows.push_back(static_cast<unsigned char>(std::lround(channel * 255)));
      }
      rows.push_back(static_cast<unsigned char>(std::lround(opacity * 255)));
    }
  }
  return rows;
}

// Most significant byte first, as PNG requires: 128 becomes 00 00 00 80.
void append_u32(std::string& out, std::uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xff));
}

void append_chunk(std::string& png, std::string_view type, std::string_view data) {
  append_u32(png, static_cast<std::uint32_t>(data.size()));
  // Taken after the length field, because the checksum covers type and data but not the length. An
  // empty IEND still gets a checksum over its four type bytes.
  std::size_t start = png.size();
  png += type;
  png += data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + start),
                    static_cast<uInt>(png.size() - start));
  append_u32(png, static_cast<std::uint32_t>(crc));
}

// The icon as PNG bytes (8-bit RGBA, not interlaced); empty when zlib fails.
std::string icon_png() {
  std::vector<unsigned char> rows = icon_rows();
  // `packed_size` goes into `compress2` as the buffer's capacity and comes back as the bytes used.
  // Without the later resize, the unused zero bytes would end up in IDAT.
  uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, rows.data(),
                static_cast<uLong>(rows.size()), Z_BEST_COMPRESSION) != Z_OK) {
    return {};
  }
  packed.resize(packed_size);

  std::string header;
  append_u32(header, icon_size);
  append_u32(header, icon_size);
  // Depth 8, RGBA, deflate, filter method 0, not interlaced.
  header += std::string_view("\x08\x06\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n";
  append_chunk(png, "IHDR", header);
  append_chunk(png, "IDAT", packed);
  append_chunk(png, "IEND", {});
  return png;
}

bool write_file(const std::string& path, std::string_view bytes) {
  // Binary mode stops Windows from turning line feeds into CR LF, which would corrupt the PNG.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes buffered bytes, so the single check below covers a failed open, write or
  // flush.
  out.close();
  if (out) return true;
  std::fprintf(stderr, "tessor-bundle-files: cannot write %s\n", path.c_str());
  return false;
}

}  // namespace

// Exits with 2 for bad arguments, 1 when compression or writing fails, and 0 once both files are
// written.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs(usage, stderr);
    return 2;
  }
  std::string output_dir = argv[1];
  std::string_view version = argv[2], platform_name = argv[3], entry_point = argv[4];
  const PlatformText* platform = nullptr;
  // The match is exact and case-sensitive; an unknown name leaves the pointer null and leads to
  // the usage text.
  for (const PlatformText& candidate : platform_texts) {
    if (candidate.platform == platform_name) platform = &candidate;
  }
  if (platform == nullptr || version.empty() || entry_point.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }

  // The temporary document lives until the end of this full expression, so its root is still valid
  // while being written out. The pretty text has no final line feed of its own.
  std::string manifest_text =
      tessor::json::to_pretty_text(manifest(version, *platform, entry_point).root()) + "\n";
  std::string icon = icon_png();
  if (icon.empty()) {
    std::fputs("tessor-bundle-files: cannot compress the icon\n", stderr);
    return 1;
  }
  // The icon is attempted only if the manifest was written; a failed icon leaves the new manifest
  // in place.
  bool written = write_file(output_dir + "/manifest.json", manifest_text) &&
                 write_file(output_dir + "/icon.png", icon);
  return written ? 0 : 1;
}
