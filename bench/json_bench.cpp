// Throughput of the JSON reader and the compact and pretty writers beside RapidJSON's, in one
// run, on the public corpora and on a generated 10 MiB request that is mostly one long string.
// Every rate is counted in bytes of the input document, so the two libraries' rates compare
// directly; a table at the end gives ours as a multiple of RapidJSON's (with
// --benchmark_repetitions=N, of the medians: use it on a shared machine).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/rpc.h"
#include "json/writer.h"

namespace {

struct Corpus {
  std::string name;
  std::string text;
  tessor::json::Document parsed;  // read once, for the writer benchmarks
  rapidjson::Document document;
};

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  out = std::move(content).str();
  return true;
}

// A tools/call request carrying a file of about 10 MiB as one string argument, the largest kind
// of line the bridge meets. Escapes are sparse, as in real text: a line feed every 80 bytes, and
// now and then a tab, a quotation mark, a backslash, a \u escape and raw UTF-8.
std::string make_long_string_request() {
  constexpr std::size_t target_size = 10 * 1024 * 1024;
  std::string text =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)"
      R"({"name":"sftp_write","arguments":{"session_id":"s-1","path":"/tmp/log.txt",)"
      R"("content":")";
  text.reserve(target_size + 256);
  const std::string words =
      "the quick brown fox jumps over the lazy dog while the server answers every request ";
  std::size_t line = 0;
  while (text.size() < target_size) {
    text.append(words, 0, 79);
    switch (line++ % 16) {
      case 3:
        text.append("\\t");
        break;
      case 7:
        text.append("\\\"quoted\\\" \\\\path");
        break;
      case 11:
        text.append("caf\\u00e9 na\xC3\xAFve \xE2\x82\xAC");
        break;
      default:
        break;
    }
    text.append("\\n");
  }
  text.append(R"("}}})");
  return text;
}

std::vector<Corpus>& corpora() {
  static std::vector<Corpus> all;
  return all;
}

bool load_corpora() {
  for (const char* name : {"twitter", "citm_catalog", "canada"}) {
    Corpus corpus;
    corpus.name = name;
    std::string path = std::string(TESSOR_BENCH_DATA_DIR) + "/" + name + ".json";
    if (!read_file(path, corpus.text)) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return false;
    }
    corpora().push_back(std::move(corpus));
  }
  Corpus generated;
  generated.name = "long_string_10MiB";
  generated.text = make_long_string_request();
  corpora().push_back(std::move(generated));

  for (Corpus& corpus : corpora()) {
    auto value = tessor::json::parse_value(corpus.text);
    if (!value) {
      std::fprintf(stderr, "%s: %s\n", corpus.name.c_str(), value.error().c_str());
      return false;
    }
    corpus.parsed = std::move(value).value();
    corpus.document.Parse(corpus.text.data(), corpus.text.size());
    if (corpus.document.HasParseError()) {
      std::fprintf(stderr, "%s: RapidJSON cannot read it\n", corpus.name.c_str());
      return false;
    }
  }
  return true;
}

void set_rate(benchmark::State& state, const Corpus& corpus) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(corpus.text.size()));
}

// Times `read` (which gives a Result) once per iteration. What it read is freed inside the loop,
// as for RapidJSON: freeing is part of the cost.
template <class Read>
void time_reader(benchmark::State& state, const Corpus& corpus, Read read) {
  for (auto _ : state) {
    auto document = read();
    if (!document) {
      state.SkipWithError(document.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(document);
  }
  set_rate(state, corpus);
}

void parse_tessor(benchmark::State& state, const Corpus* corpus) {
  time_reader(state, *corpus, [&] { return tessor::json::parse_value(corpus->text); });
}

// The form that keeps the text it is given (a reply body read once): the text's copy is made
// with the clock stopped, as the caller already holds it; freeing the document, the kept text
// with it, is timed.
void parse_in_place_tessor(benchmark::State& state, const Corpus* corpus) {
  time_reader(state, *corpus, [&] {
    state.PauseTiming();
    std::string text = corpus->text;
    state.ResumeTiming();
    return tessor::json::parse_value_in_place(std::move(text));
  });
}

void parse_rapidjson(benchmark::State& state, const Corpus* corpus) {
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(corpus->text.data(), corpus->text.size());
    benchmark::DoNotOptimize(document);
  }
  set_rate(state, *corpus);
}

// RapidJSON's default number conversion may be off by a unit in the last place; this is its mode
// that rounds correctly, as ours does.
void parse_exact_rapidjson(benchmark::State& state, const Corpus* corpus) {
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseFullPrecisionFlag>(corpus->text.data(), corpus->text.size());
    benchmark::DoNotOptimize(document);
  }
  set_rate(state, *corpus);
}

// The line loop's own entry point, on the request corpus only.
void parse_request_tessor(benchmark::State& state, const Corpus* corpus) {
  time_reader(state, *corpus, [&] { return tessor::json::parse_request(corpus->text); });
}

void compact_tessor(benchmark::State& state, const Corpus* corpus) {
  for (auto _ : state) {
    std::string text = tessor::json::to_compact_text(corpus->parsed.root());
    benchmark::DoNotOptimize(text);
  }
  set_rate(state, *corpus);
}

void compact_rapidjson(benchmark::State& state, const Corpus* corpus) {
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    corpus->document.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  set_rate(state, *corpus);
}

void pretty_tessor(benchmark::State& state, const Corpus* corpus) {
  for (auto _ : state) {
    std::string text = tessor::json::to_pretty_text(corpus->parsed.root());
    benchmark::DoNotOptimize(text);
  }
  set_rate(state, *corpus);
}

void pretty_rapidjson(benchmark::State& state, const Corpus* corpus) {
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 2);  // the bridge's indent
    corpus->document.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  set_rate(state, *corpus);
}

// Console output as usual, plus a closing table: for each operation and corpus, our rate, theirs
// and the ratio. Benchmark names are "<operation>/<corpus>/<library>".
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions, the median stands for the benchmark; otherwise its single run.
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      std::string name = run.run_name.function_name;
      if (median || rates_.find(name) == rates_.end()) rates_[name] = rate->second.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-11s %-18s %12s %12s %7s\n", "op", "corpus", "tessor MB/s", "rapid MB/s",
                "ratio");
    for (const char* op : {"parse", "parse_exact", "parse_in_place", "compact", "pretty"}) {
      for (const Corpus& corpus : corpora()) {
        std::string stem = std::string(op) + "/" + corpus.name + "/";
        // Our reader always rounds exactly: it is compared with both of RapidJSON's modes. The
        // in-place form is compared with RapidJSON's default DOM parse.
        std::string our_stem =
            std::string(op) == "parse_exact" ? "parse/" + corpus.name + "/" : stem;
        if (std::string(op) == "parse_in_place") stem = "parse/" + corpus.name + "/";
        auto ours = rates_.find(our_stem + "tessor");
        auto theirs = rates_.find(stem + "rapidjson");
        if (ours == rates_.end() || theirs == rates_.end()) continue;
        std::printf("%-11s %-18s %12.1f %12.1f %6.2fx\n", op, corpus.name.c_str(),
                    ours->second / 1e6, theirs->second / 1e6, ours->second / theirs->second);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

void register_benchmarks() {
  using Operation = void (*)(benchmark::State&, const Corpus*);
  struct Row {
    const char* op;
    const char* library;
    Operation run;
  };
  const Row rows[] = {
      {"parse", "tessor", parse_tessor},
      {"parse", "rapidjson", parse_rapidjson},
      {"parse_exact", "rapidjson", parse_exact_rapidjson},
      {"parse_in_place", "tessor", parse_in_place_tessor},
      {"compact", "tessor", compact_tessor},
      {"compact", "rapidjson", compact_rapidjson},
      {"pretty", "tessor", pretty_tessor},
      {"pretty", "rapidjson", pretty_rapidjson},
  };
  // Ours and theirs back to back, so both meet the same load on a shared machine.
  for (const Corpus& corpus : corpora()) {
    for (const Row& row : rows) {
      std::string name = std::string(row.op) + "/" + corpus.name + "/" + row.library;
      benchmark::RegisterBenchmark(name.c_str(), row.run, &corpus)->Unit(benchmark::kMillisecond);
    }
  }
  const Corpus& request = corpora().back();
  benchmark::RegisterBenchmark(("parse_request/" + request.name + "/tessor").c_str(),
                               parse_request_tessor, &request)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!load_corpora()) return 1;
  register_benchmarks();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
