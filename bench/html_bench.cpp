// The HTML layer on a 2 MB page: conversion to Markdown and the text
// extractor, with gumbo's bare parse and a plain scan of the page as
// references measured in the same run, and the peak extra memory of one
// conversion as a multiple of the page size.
#include <benchmark/benchmark.h>
#include <gumbo.h>
#include <malloc.h>

#include <fstream>
#include <random>
#include <string>

#include "text/html.h"

namespace {

// A documentation-like page: navigation, headings, paragraphs with inline
// markup and links, nested lists, code blocks, tables, scripts and styles.
const std::string& page() {
  static const std::string html = [] {
    const char* words[] = {"stream", "buffer", "the",   "read",   "value", "returns", "when",  "an",
                           "error",  "socket", "timeout", "bytes", "of",    "handler", "options", "is"};
    std::mt19937 rng(7);
    auto sentence = [&](int n) {
      std::string s;
      for (int k = 0; k < n; ++k) {
        if (k) s += ' ';
        s += words[rng() % 16];
      }
      return s;
    };
    std::string h = "<!DOCTYPE html><html><head><title>Doc</title><style>body{margin:0}</style>"
                    "<script>var cfg = {\"a\": \"<p>\"};</script></head><body><nav><ul>";
    for (int k = 0; k < 50; ++k) h += "<li><a href=\"/s" + std::to_string(k) + "\">Section " + std::to_string(k) + "</a></li>";
    h += "</ul></nav><main>";
    for (int i = 0; h.size() < 2 * 1024 * 1024; ++i) {
      std::string n = std::to_string(i);
      h += "<h2 id=\"h" + n + "\">" + sentence(4) + "</h2>\n<p>" + sentence(30) + " <a href=\"https://example.com/" + n +
           "\">" + sentence(3) + "</a> <code>x_" + n + "</code> <em>" + sentence(2) + "</em> <strong>" + sentence(2) +
           "</strong>.</p>\n<ul><li>" + sentence(5) + "<ul><li>" + sentence(6) + "</li><li>" + sentence(4) +
           "</li></ul></li><li>" + sentence(5) + "</li></ul>\n<pre><code class=\"language-python\">def f(x):\n    return x &lt; " +
           n + "\n</code></pre>\n<table><tr><th>name</th><th>value</th></tr><tr><td>" + sentence(3) + "</td><td>" + n +
           "</td></tr></table>\n<script>track('" + sentence(5) + "')</script><div class=\"ad\"><span>" + sentence(4) +
           "</span></div>\n";
    }
    h += "</main></body></html>";
    return h;
  }();
  return html;
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

// Peak resident memory added by one conversion: the kernel's high-water mark
// is reset first, so it measures this call alone.
void BM_PeakMemoryOfOneConversion(benchmark::State& state) {
  const std::string& html = page();
  double extra_mb = 0;
  for (auto _ : state) {
    malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    long before = status_kb("VmRSS:");
    std::string md = zelkor::text::convert_html_to_markdown(html);
    long peak = status_kb("VmHWM:");
    benchmark::DoNotOptimize(md);
    extra_mb = static_cast<double>(peak - before) / 1024.0;
  }
  state.counters["page_MB"] = static_cast<double>(html.size()) / (1024.0 * 1024.0);
  state.counters["peak_extra_MB"] = extra_mb;
  state.counters["peak_extra_x_page"] = extra_mb * 1024.0 * 1024.0 / static_cast<double>(html.size());
}
BENCHMARK(BM_PeakMemoryOfOneConversion)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HtmlToMarkdown(benchmark::State& state) {
  const std::string& html = page();
  for (auto _ : state) benchmark::DoNotOptimize(zelkor::text::convert_html_to_markdown(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_HtmlToMarkdown)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_TextExtractor(benchmark::State& state) {
  const std::string& html = page();
  for (auto _ : state) benchmark::DoNotOptimize(zelkor::text::html_visible_text(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_TextExtractor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Reference: gumbo's own parse and free with its default allocator, which
// the converter cannot be faster than by more than its allocator's gain.
void BM_Reference_GumboParse(benchmark::State& state) {
  const std::string& html = page();
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    benchmark::DoNotOptimize(out);
    gumbo_destroy_output(&kGumboDefaultOptions, out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_Reference_GumboParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Reference: one pass over the page that finds every "<", the least any
// HTML reader has to do.
void BM_Reference_ScanTags(benchmark::State& state) {
  const std::string& html = page();
  for (auto _ : state) {
    size_t tags = 0;
    for (size_t p = html.find('<'); p != std::string::npos; p = html.find('<', p + 1)) ++tags;
    benchmark::DoNotOptimize(tags);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_Reference_ScanTags)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
