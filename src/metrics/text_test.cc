/*
 * Checks the text writer and parser against each other and against literal text. The writer tests
 * either feed live metrics through a Registry and compare the whole output, or fill the model
 * structs by hand to set quantiles, timestamps and missing values. The parser tests go from
 * literal text to model fields or to an error message, and one round trip joins both halves. The
 * last test feeds random text and requires that whatever parses can be written again. A
 * base::Error converts to true on failure, so ASSERT_FALSE around a write or a Gather call expects
 * success.
 */
#include "metrics/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/format.h"
#include "metrics/histogram.h"
#include "metrics/registry.h"
#include "metrics/value.h"
#include "metrics/vec.h"

namespace metrics {
namespace {

using ::testing::HasSubstr;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Pins the exact output, so a change in spacing, order, escaping or number format shows up here.
// Families are expected in name order (c_total first, though registered last) and the children of
// odd in order of their label value, whatever the order of creation. c_total has an empty help and
// so gets no HELP line.
TEST(WriteText, Golden) {
  Registry reg;
  auto req = NewSummaryVec(
      {.namespace_ = "http", .subsystem = "requests", .name = "duration_seconds", .help = "request duration"},
      {"code", "method"});
  auto g = NewGaugeVec({.name = "odd", .help = "line one\nback\\slash \"quoted\""}, {"v"});
  auto h = NewHistogram({.name = "lat_seconds", .help = "h", .buckets = {0.005, 1, 1e6}});
  auto c = NewCounter({.name = "c_total", .help = ""});
  reg.MustRegister(req, g, h, c);
  // Both calls reach the same child, so one sum and one count are written: 0.25 + 0.5 = 0.75 and
  // 2.
  req->WithLabelValues({"200", "GET"})->Observe(0.25);
  req->WithLabelValues({"200", "GET"})->Observe(0.5);
  // This label value holds the three characters that label values escape: quote, backslash and
  // line feed. The help text of the same gauge holds them too, but there the quotes stay bare.
  g->WithLabelValues({"a\"b\\c\nd"})->Set(std::nan(""));
  g->WithLabelValues({"inf"})->Set(-kInf);
  // Large and small magnitudes switch to an exponent of at least two digits: 1.234567e+06 here and
  // 1e-05 for the next child.
  g->WithLabelValues({"big"})->Set(1234567);
  g->WithLabelValues({"small"})->Set(1e-5);
  // Bucket counts are cumulative. 0.001 lies under the bounds 0.005, 1 and 1e6, while 2e6 lies
  // above them and shows up under +Inf alone, which gives 1, 1, 1, 2. The sum 2000000.001 checks
  // that no digits are lost.
  h->Observe(0.001);
  h->Observe(2e6);
  c->Add(1);

  std::vector<model::MetricFamily> fams;
  ASSERT_FALSE(reg.Gather(&fams));
  std::string out;
  ASSERT_FALSE(WriteText(fams, &out));
  EXPECT_EQ(out,
            "# TYPE c_total counter\n"
            "c_total 1\n"
            "# HELP http_requests_duration_seconds request duration\n"
            "# TYPE http_requests_duration_seconds summary\n"
            "http_requests_duration_seconds_sum{code=\"200\",method=\"GET\"} 0.75\n"
            "http_requests_duration_seconds_count{code=\"200\",method=\"GET\"} 2\n"
            "# HELP lat_seconds h\n"
            "# TYPE lat_seconds histogram\n"
            "lat_seconds_bucket{le=\"0.005\"} 1\n"
            "lat_seconds_bucket{le=\"1\"} 1\n"
            "lat_seconds_bucket{le=\"1e+06\"} 1\n"
            "lat_seconds_bucket{le=\"+Inf\"} 2\n"
            "lat_seconds_sum 2.000000001e+06\n"
            "lat_seconds_count 2\n"
            "# HELP odd line one\\nback\\\\slash \"quoted\"\n"
            "# TYPE odd gauge\n"
            "odd{v=\"a\\\"b\\\\c\\nd\"} NaN\n"
            "odd{v=\"big\"} 1.234567e+06\n"
            "odd{v=\"inf\"} -Inf\n"
            "odd{v=\"small\"} 1e-05\n");
}

// The quantile label comes after the metric's own labels, and the timestamp is repeated on the
// quantile, _sum and _count lines. A negative timestamp is written as it is.
TEST(WriteText, QuantilesTimestampsAndErrors) {
  model::MetricFamily f{"s", "", model::MetricType::kSummary, {}};
  model::Metric m;
  m.labels = {{"a", "b"}};
  // Count 3, sum 1.5, then pairs of rank and value: rank 0.5 has the value 0.25.
  m.summary = model::Summary{3, 1.5, {{0.5, 0.25}, {0.99, 1}}};
  m.timestamp_ms = -5;
  f.metrics.push_back(m);
  std::string out;
  ASSERT_FALSE(WriteFamilyText(f, &out));
  EXPECT_EQ(out,
            "# TYPE s summary\n"
            "s{a=\"b\",quantile=\"0.5\"} 0.25 -5\n"
            "s{a=\"b\",quantile=\"0.99\"} 1 -5\n"
            "s_sum{a=\"b\"} 1.5 -5\n"
            "s_count{a=\"b\"} 3 -5\n");

  // The family says counter but the metric carries a gauge value. The writer must go by the family
  // type and report the missing counter rather than write the value it finds.
  model::MetricFamily wrong{"w", "", model::MetricType::kCounter, {model::Metric{}}};
  wrong.metrics[0].gauge = 1;
  EXPECT_THAT(WriteFamilyText(wrong, &out).Text(), HasSubstr("expected counter in metric w"));
  EXPECT_THAT(WriteFamilyText({"e", "", model::MetricType::kGauge, {}}, &out).Text(),
              HasSubstr("MetricFamily has no metrics"));
}

// Gathers one family of each type, writes it and expects the parser to rebuild equal model
// structs. The summaries have no quantiles, so they must be rebuilt from their _sum and _count
// lines alone.
TEST(ParseText, RoundTripOfGatheredFamilies) {
  Registry reg;
  auto s = NewSummaryVec({.name = "s_seconds", .help = "sum\nmary \\ help"}, {"code"});
  auto h = NewHistogramVec({.name = "h_seconds", .help = "hist"}, {"phase"});
  auto g = NewGaugeVec({.name = "g", .help = "gauge", .const_labels = {{"job", "j"}}}, {"v"});
  auto c = NewCounter({.name = "c_total", .help = "count"});
  auto u = NewUntypedFunc({.name = "u", .help = "untyped"}, [] { return -0.125; });
  reg.MustRegister(s, h, g, c, u);
  s->WithLabelValues({"200"})->Observe(1.5);
  s->WithLabelValues({"500"})->Observe(2);
  h->WithLabelValues({"connect"})->Observe(0.3);
  h->WithLabelValues({"resolve"})->Observe(20);
  // Tab and é must pass through unescaped, while quote, backslash and line feed need escaping and
  // unescaping. The next child has an empty label value, which must come back as a label and not
  // be dropped.
  g->WithLabelValues({"tab\there \"q\" \\ é\nx"})->Set(1e300);
  g->WithLabelValues({""})->Set(-kInf);
  // Needs twelve significant digits, so a writer with a shorter fixed precision would fail the
  // comparison.
  c->Add(12345678901.5);

  std::vector<model::MetricFamily> fams;
  ASSERT_FALSE(reg.Gather(&fams));
  std::string text;
  ASSERT_FALSE(WriteText(fams, &text));
  auto parsed = ParseText(text);
  ASSERT_TRUE(parsed.Ok()) << parsed.Error().Text();

  // Gathered histograms leave +Inf implicit; the text carries it.
  for (auto& f : fams) {
    if (f.type != model::MetricType::kHistogram) continue;
    for (auto& m : f.metrics) m.histogram->buckets.push_back({kInf, m.histogram->sample_count});
  }
  // Compares names, help, types, labels and values in one go. The values above leave out NaN,
  // which is unequal to itself as a double.
  EXPECT_EQ(*parsed, fams);
}

// Packs the lenient and the grouping rules into one input: blank lines, a trailing comma in the
// labels, blanks around names and braces, "#TYPE" without a space, and samples of different label
// sets interleaved.
TEST(ParseText, GroupsSummariesAndHistogramsAndKeepsOrder) {
  const char* text =
      "# A plain comment\n"
      "\n"
      "   \t\n"
      "# HELP zeta first family in the text\n"
      "zeta{b=\"2\",a=\"1\",} 3 1700000000000\n"
      "# TYPE rpc summary\n"
      "rpc{service=\"x\",quantile=\"0.5\"} 0.1\n"
      "rpc_sum{service=\"x\"} 8\n"
      "rpc{service=\"y\",quantile=\"0.5\"} 0.2\n"
      "rpc_count{service=\"x\"} 4\n"
      "rpc_count{service=\"y\"} 1.9\n"
      "# TYPE lat histogram\n"
      "lat_bucket{le=\"0.1\"} 1\n"
      "lat_bucket{le=\"+Inf\"} 2\n"
      "lat_sum 0.3\n"
      "lat_count 2\n"
      "lat_extra 5\n"
      "# TYPE only_declared gauge\n"
      "untyped_one{x=\"y\"} +Inf\n"
      "  indented 1\n"
      "zeta 4\n"
      "#TYPE c counter\n"
      "c   {  a = \"b\" }   7\n";
  auto parsed = ParseText(text);
  ASSERT_TRUE(parsed.Ok()) << parsed.Error().Text();
  const auto& fams = *parsed;
  std::vector<std::string> names;
  for (const auto& f : fams) names.push_back(f.name);
  // lat_extra has none of the histogram suffixes and becomes a family of its own. only_declared
  // has a TYPE line but no sample, so it is missing here.
  EXPECT_THAT(names, ::testing::ElementsAre("zeta", "rpc", "lat", "lat_extra", "untyped_one", "indented", "c"));

  EXPECT_EQ(fams[0].help, "first family in the text");
  // A HELP line without a TYPE line leaves the family untyped.
  EXPECT_EQ(fams[0].type, model::MetricType::kUntyped);
  ASSERT_EQ(fams[0].metrics.size(), 2u);  // samples of one name far apart join one family
  // Labels stay in the order of the text, b before a; the parser does not sort them.
  EXPECT_EQ(fams[0].metrics[0].labels, (std::vector<model::LabelPair>{{"b", "2"}, {"a", "1"}}));
  EXPECT_EQ(fams[0].metrics[0].timestamp_ms, 1700000000000);
  EXPECT_EQ(*fams[0].metrics[1].untyped, 4);

  ASSERT_EQ(fams[1].metrics.size(), 2u);
  EXPECT_EQ(fams[1].metrics[0].labels, (std::vector<model::LabelPair>{{"service", "x"}}));
  // The quantile, sum and count of service x are joined although a line for service y stands
  // between them. The quantile label picks the rank and is not kept among the labels.
  EXPECT_EQ(*fams[1].metrics[0].summary, (model::Summary{4, 8, {{0.5, 0.1}}}));
  // Service y has no _sum line, so its sum stays 0, and its count of 1.9 is cut to 1.
  EXPECT_EQ(*fams[1].metrics[1].summary, (model::Summary{1, 0, {{0.5, 0.2}}}));

  ASSERT_EQ(fams[2].metrics.size(), 1u);
  // An explicit +Inf line is kept as a bucket with an infinite bound.
  EXPECT_EQ(*fams[2].metrics[0].histogram, (model::Histogram{2, 0.3, {{0.1, 1}, {kInf, 2}}}));
  EXPECT_EQ(*fams[3].metrics[0].untyped, 5);
  EXPECT_EQ(*fams[4].metrics[0].untyped, kInf);
  EXPECT_EQ(fams[6].type, model::MetricType::kCounter);
  EXPECT_EQ(*fams[6].metrics[0].counter, 7);
  EXPECT_EQ(fams[6].metrics[0].labels, (std::vector<model::LabelPair>{{"a", "b"}}));
}

// Accepted number forms. Underflow is no error (1e-400 reads as 0), unlike overflow, which the
// Errors test expects to fail for 1e999.
TEST(ParseText, Values) {
  struct Case {
    const char* text;
    double want;
  };
  for (const auto& c : std::vector<Case>{{"1e3", 1000},
                                         {"-0.5", -0.5},
                                         {"+2", 2},
                                         {".5", 0.5},
                                         {"5.", 5},
                                         {"Inf", kInf},
                                         {"-infinity", -kInf},
                                         {"1e-400", 0},
                                         {"1E+2", 100}}) {
    auto parsed = ParseText(std::string("x ") + c.text + "\n");
    ASSERT_TRUE(parsed.Ok()) << c.text << ": " << parsed.Error().Text();
    EXPECT_EQ(*(*parsed)[0].metrics[0].untyped, c.want) << c.text;
  }
  // Kept out of the table because EXPECT_EQ would fail on NaN even when the parser is right.
  auto nan = ParseText("x NaN\n");
  ASSERT_TRUE(nan.Ok());
  EXPECT_TRUE(std::isnan(*(*nan)[0].metrics[0].untyped));
  // Empty text has no line that could lack its line feed, so it parses to no families.
  EXPECT_TRUE(ParseText("").Ok());
  EXPECT_TRUE(ParseText("# TYPE x gauge\n# HELP x h\n")->empty());
}

TEST(ParseText, Errors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Some cases guard against a number parser that takes too much, such as hex floats, digit
  // separators or a signed NaN. Blanks at the end count: "x 1 \n" announces a timestamp and then
  // has none, and "gauge " is not a known type.
  std::vector<Case> cases = {
      {"x 1", "line 1: unexpected end of input stream"},
      {"x 1\n# comment", "line 2: unexpected end of input stream"},
      {"x\n", "line 1: expected float as value, got \"\""},
      {"x abc\n", "line 1: expected float as value, got \"abc\""},
      {"x 0x1p3\n", "expected float as value, got \"0x1p3\""},
      {"x 1_000\n", "expected float as value, got \"1_000\""},
      {"x 1e999\n", "expected float as value, got \"1e999\""},
      {"x +NaN\n", "expected float as value, got \"+NaN\""},
      {"x 1 \n", "expected integer as timestamp, got \"\""},
      {"x 1 1.5\n", "expected integer as timestamp, got \"1.5\""},
      {"x 1 99999999999999999999\n", "expected integer as timestamp"},
      {"x 1 2 3\n", "spurious string after timestamp: \" 3\""},
      {"\n\n1x 1\n", "line 3: invalid metric name"},
      {"{a=\"b\"} 1\n", "invalid metric name"},
      {"x{1a=\"b\"} 1\n", "invalid label name for metric \"x\""},
      {"x{a=\"b\",,} 1\n", "invalid label name for metric \"x\""},
      {"x{__name__=\"b\"} 1\n", "label name \"__name__\" is reserved"},
      {"x{a\"b\"} 1\n", "expected '=' after label name, found '\"'"},
      {"x{a\n", "expected '=' after label name, found '\\n'"},
      {"x{a=b} 1\n", "expected '\"' at start of label value, found 'b'"},
      {"x{a=\"b} 1\n", "label value \"b} 1\" contains unescaped new-line"},
      {"x{a=\"\\t\"} 1\n", "invalid escape sequence '\\t'"},
      {"x{a=\"\xff\"} 1\n", "invalid label value \"\\xff\""},
      {"x{a=\"b\" c=\"d\"} 1\n", "unexpected end of label value \"b\""},
      {"x{a=\"1\",a=\"2\"} 1\n", "duplicate label names for metric \"x\""},
      {"# TYPE s summary\ns{quantile=\"high\"} 1\n",
       "line 2: expected float as value for 'quantile' label, got \"high\""},
      {"# TYPE h histogram\nh_bucket{le=\"\"} 1\n", "expected float as value for 'le' label, got \"\""},
      {"# TYPE x gauge\n# TYPE x counter\n",
       "line 2: second TYPE line for metric name \"x\", or TYPE reported after samples"},
      {"x 1\n# TYPE x gauge\n", "line 2: second TYPE line for metric name \"x\""},
      {"# HELP x a\n# HELP x b\n", "second HELP line for metric name \"x\""},
      {"# HELP x bad \\t escape\n", "invalid escape sequence '\\t'"},
      {"# TYPE x gauge_histogram\n", "unknown metric type \"gauge_histogram\""},
      {"# TYPE x gauge \n", "unknown metric type \"gauge \""},
      {"# TYPE x-y gauge\n", "invalid metric name in comment"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseText(c.text);
    ASSERT_FALSE(parsed.Ok()) << base::Quote(c.text);
    EXPECT_THAT(parsed.Error().Text(), HasSubstr(c.want)) << base::Quote(c.text);
    // Checked apart from the table, since many of its entries leave out the prefix and line
    // number.
    EXPECT_THAT(parsed.Error().Text(), ::testing::StartsWith("text format parsing error in line "));
  }
}

// Builds short texts from characters common in the format, so that some get past the first checks.
// A parse error is a fine outcome; the test is about crashes and about what does parse.
TEST(ParseText, OddInputNeverCrashes) {
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // The last two bytes do not form valid UTF-8, which reaches the label value check.
  const std::string alphabet = "ab_:{}=\",# \t\n\\01.e+-InfNaHELPTYPEsummaryhistogramle quantile_count_sum\xff\xc3";
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    int len = static_cast<int>(rng() % 60);
    for (int k = 0; k < len; ++k) text.push_back(alphabet[rng() % alphabet.size()]);
    auto parsed = ParseText(text);
    if (parsed.Ok()) {
      // Whatever parses writes out again.
      std::string out;
      // The writer refuses a family without metrics, so the parser must not return one.
      for (const auto& f : *parsed) {
        EXPECT_FALSE(f.metrics.empty());
        EXPECT_FALSE(WriteFamilyText(f, &out)) << base::Quote(text);
      }
    }
  }
}

}  // namespace
}  // namespace metrics
