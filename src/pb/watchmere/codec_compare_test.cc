// The generated codec against the descriptor-driven one it replaces, byte for
// byte: encodings of random messages of every type, and decoding (result or
// error text) of the fuzz corpus and of mutated encodings.
#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pb/watchmere/checks.codec.h"
#include "pb/watchmere/checks.pb.h"
#include "pb/watchmere/codec.h"
#include "pb/watchmere/wire.h"

namespace watchmere {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// These two enter through the google::protobuf::Message overloads of codec.h, so one pair of
// functions serves every message type and the caller needs no concrete class.
std::string OldMarshal(const Message& m) { return Marshal(m); }
base::Error OldUnmarshal(std::string_view data, Message* m) { return Unmarshal(data, m); }

// Looks up the codec registered for the message's descriptor and calls its append function
// directly. The string must start empty because the function adds to what is there. The lookup
// result is used unchecked here and in the two functions below, so pass only types that have a
// generated codec.
std::string NewMarshal(const Message& m) {
  std::string out;
  wire::FindCodec(m.GetDescriptor())->marshal_append(m, &out);
  return out;
}
base::Error NewUnmarshal(std::string_view data, Message* m) {
  return wire::FindCodec(m->GetDescriptor())->unmarshal(data, m);
}
size_t NewSize(const Message& m) { return wire::FindCodec(m.GetDescriptor())->size(m); }

bool SameMessage(const Message& a, const Message& b) {
  // The differencer keeps only a pointer to the comparator, so the comparator is declared first
  // and outlives it. Field presence keeps its default strictness: a present empty sub-message
  // differs from an absent one.
  google::protobuf::util::DefaultFieldComparator comparator;
  // RandomFiller produces NaN, which compares unequal to itself; without this setting a correct
  // round trip would be reported as a difference.
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  return differencer.Compare(a, b);
}

// Fills any message through reflection with values that stress the rules:
// zeros, -0.0, NaN, negative numbers, invalid UTF-8, empty list elements,
// present empty sub-messages.
class RandomFiller {
 public:
  explicit RandomFiller(uint32_t seed) : rng_(seed) {}

  // Walks the fields in declaration order and recurses through Set and Add, which call Fill again
  // for sub-messages with depth + 1. Members of one oneof replace each other, so the last one
  // picked is the one that stays.
  void Fill(Message* m, int depth) {
    const Descriptor* d = m->GetDescriptor();
    const Reflection* r = m->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // Leaves out about a third of the fields, so absent ones are covered as well as present
      // ones.
      if (Pick(3) == 0) continue;
      if (f->is_repeated()) {
        for (int n = Pick(4); n > 0; --n) Add(m, r, f, depth);
      } else {
        Set(m, r, f, depth);
      }
    }
  }

 private:
  // Returns 0 to n - 1; n must be positive, since it is the divisor. Every choice draws from the
  // one generator, so an added or removed call changes all values after it.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  int64_t Int() {
    switch (Pick(5)) {
      case 0:
        return 0;
      case 1:
        return Pick(300);
      case 2:
        // Gives -100000 to -1. Zero has its own case above, so this one is negative every time.
        return -1 - Pick(100000);
      case 3:
        return std::numeric_limits<int64_t>::min();
      default:
        return static_cast<int64_t>((static_cast<uint64_t>(rng_()) << 32) | rng_());
    }
  }
  double Double() {
    switch (Pick(6)) {
      case 0:
        return 0.0;
      case 1:
        return -0.0;
      case 2:
        return std::numeric_limits<double>::quiet_NaN();
      case 3:
        return -std::numeric_limits<double>::infinity();
      case 4:
        return std::numeric_limits<double>::denorm_min();
      default:
        return 1.7e9 + Pick(1000000) / 1000.0;
    }
  }
  std::string Bytes() {
    // Empty in a quarter of the cases and 0 to 199 bytes long otherwise, so lengths on both sides
    // of 128 occur, where a varint length grows from one byte to two.
    std::string s(Pick(4) == 0 ? 0 : Pick(200), '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }

  void Set(Message* m, const Reflection* r, const FieldDescriptor* f, int depth) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT64:
        r->SetInt64(m, f, Int());
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        r->SetUInt64(m, f, static_cast<uint64_t>(Int()));
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        // Keeps the low 32 bits of the drawn value: the int64 minimum becomes 0, while -1 stays
        // -1.
        r->SetInt32(m, f, static_cast<int32_t>(Int()));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        r->SetUInt32(m, f, static_cast<uint32_t>(Int()));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        r->SetDouble(m, f, Double());
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        // Narrowing changes some of the special values: the smallest double denormal becomes 0,
        // and numbers near 1.7e9 round to a multiple of 128.
        r->SetFloat(m, f, static_cast<float>(Double()));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(m, f, Pick(2));
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        // The number need not be one the enum declares; proto3 enums are open and keep it.
        r->SetEnumValue(m, f, static_cast<int32_t>(Int()));
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        r->SetString(m, f, Bytes());
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // The limit ends the recursion for types that contain themselves. With the root at depth
        // 0, messages down to depth 4 are filled, and a sub-message of those is made present but
        // left empty.
        if (depth < 4)
          Fill(r->MutableMessage(m, f), depth + 1);
        else
          r->MutableMessage(m, f);
        break;
    }
  }

  void Add(Message* m, const Reflection* r, const FieldDescriptor* f, int depth) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT64:
        r->AddInt64(m, f, Int());
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        r->AddUInt64(m, f, static_cast<uint64_t>(Int()));
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        r->AddInt32(m, f, static_cast<int32_t>(Int()));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        r->AddUInt32(m, f, static_cast<uint32_t>(Int()));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        r->AddDouble(m, f, Double());
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        r->AddFloat(m, f, static_cast<float>(Double()));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        r->AddBool(m, f, Pick(2));
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        r->AddEnumValue(m, f, static_cast<int32_t>(Int()));
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        r->AddString(m, f, Bytes());
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        // The element is appended before the depth check, so past the limit the list still gains
        // an empty element, which the encoder has to write.
        Message* e = r->AddMessage(m, f);
        if (depth < 4) Fill(e, depth + 1);
        break;
      }
    }
  }

  std::mt19937 rng_;
};

// Collects the top-level and nested types of the file that declares Check, using a stack instead
// of recursion. The result begins with the last declared top-level type; a caller that needs a
// stable order has to sort it.
std::vector<const Descriptor*> AllMessageTypes() {
  std::vector<const Descriptor*> out;
  const google::protobuf::FileDescriptor* file = Check::descriptor()->file();
  std::vector<const Descriptor*> stack;
  for (int i = 0; i < file->message_type_count(); ++i) stack.push_back(file->message_type(i));
  while (!stack.empty()) {
    const Descriptor* d = stack.back();
    stack.pop_back();
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) stack.push_back(d->nested_type(i));
  }
  return out;
}

// Creates an empty message of the generated class from the codec's prototype; the caller owns it.
std::unique_ptr<Message> New(const Descriptor* d) {
  return std::unique_ptr<Message>(wire::FindCodec(d)->prototype->New());
}

// Decodes input as type d with both codecs; both must fail with the same text
// or both succeed with equal messages that encode to the same bytes.
void CompareDecoding(const Descriptor* d, std::string_view input, const std::string& what) {
  auto old_msg = New(d);
  auto new_msg = New(d);
  base::Error old_err = OldUnmarshal(input, old_msg.get());
  base::Error new_err = NewUnmarshal(input, new_msg.get());
  // Comparing texts also catches one side failing while the other succeeds, as success has an
  // empty text. A failed ASSERT leaves only this helper, so the calling loops go on to the next
  // input.
  ASSERT_EQ(old_err.Text(), new_err.Text()) << d->full_name() << " " << what;
  // After an error the two messages may hold partial content, which is not compared.
  if (old_err) return;
  ASSERT_TRUE(SameMessage(*old_msg, *new_msg)) << d->full_name() << " " << what;
  std::string old_bytes = OldMarshal(*old_msg);
  ASSERT_EQ(old_bytes, NewMarshal(*new_msg)) << d->full_name() << " " << what;
  // Encodes the same object through both paths, so a mismatch here points at the encoder and not
  // at a difference between the two decoded messages.
  ASSERT_EQ(old_bytes, NewMarshal(*old_msg)) << d->full_name() << " " << what;
  ASSERT_EQ(old_bytes.size(), NewSize(*new_msg)) << d->full_name() << " " << what;
}

// Splits the file into entries, each preceded by its length as a varint. A file that can't be
// opened gives an empty list, which DecodingOfTheFuzzCorpus catches with its minimum count.
std::vector<std::string> ReadCorpus() {
  std::ifstream in("testdata/codec_corpus.bin", std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string data = buffer.str();
  std::vector<std::string> out;
  size_t p = 0;
  while (p < data.size()) {
    uint64_t n = 0;
    for (int shift = 0; p < data.size(); shift += 7) {
      uint8_t b = static_cast<uint8_t>(data[p++]);
      // Seven bits per byte, lowest group first: the bytes ac 02 give 0x2c + (2 << 7) = 300.
      n |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) break;
    }
    // substr cuts a last entry whose length runs past the data; p then passes the end and the loop
    // stops.
    out.push_back(data.substr(p, n));
    p += n;
  }
  return out;
}

TEST(CodecCompareTest, EncodingsOfRandomMessagesOfEveryType) {
  // One filler with a fixed seed serves all types, so a run can be repeated, but a new message
  // type changes the contents of those visited after it.
  RandomFiller filler(1);
  int compared = 0;
  for (const Descriptor* d : AllMessageTypes()) {
    for (int i = 0; i < 300; ++i) {
      auto m = New(d);
      filler.Fill(m.get(), 0);
      std::string old_bytes = OldMarshal(*m);
      ASSERT_EQ(old_bytes, NewMarshal(*m)) << d->full_name() << " iteration " << i;
      ASSERT_EQ(old_bytes.size(), NewSize(*m)) << d->full_name();
      CompareDecoding(d, old_bytes, "round trip " + std::to_string(i));
      ++compared;
    }
  }
  // Guards against passing on an empty or shortened type list: more than 50 types must have gone
  // through their 300 iterations.
  EXPECT_GT(compared, 50 * 300);
}

TEST(CodecCompareTest, DecodingOfTheFuzzCorpus) {
  std::vector<std::string> corpus = ReadCorpus();
  ASSERT_GT(corpus.size(), 500u);
  for (size_t i = 0; i < corpus.size(); ++i) {
    for (const Descriptor* d : AllMessageTypes()) CompareDecoding(d, corpus[i], "corpus entry " + std::to_string(i));
  }
}

// One line per corpus entry: FNV-1a of what every message type makes of it
// (the error text, or the re-encoding), in the file's message order.
std::string CorpusDigest(const std::vector<std::string>& corpus, bool old_codec) {
  std::vector<const Descriptor*> types = AllMessageTypes();
  // The hash depends on the order in which the results are mixed in, so the types are put in order
  // of full name and not left in traversal order.
  std::sort(types.begin(), types.end(),
            [](const Descriptor* a, const Descriptor* b) { return a->full_name() < b->full_name(); });
  std::string out;
  for (const std::string& entry : corpus) {
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](std::string_view s) {
      for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
      }
      // Ends each result with an extra 0xff byte, so that the results "ab", "c" and "a", "bc" hash
      // differently.
      h ^= 0xff;
      h *= 1099511628211ull;
    };
    for (const Descriptor* d : types) {
      // Decoding merges into its target, so each type needs a fresh message for each entry.
      auto m = New(d);
      base::Error err = old_codec ? OldUnmarshal(entry, m.get()) : NewUnmarshal(entry, m.get());
      mix(err ? "error: " + err.Text() : "ok: " + (old_codec ? OldMarshal(*m) : NewMarshal(*m)));
    }
    out += fmt::format("{:016x}\n", h);
  }
  return out;
}

TEST(CodecCompareTest, CorpusDigest) {
  std::vector<std::string> corpus = ReadCorpus();
  std::string old_digest = CorpusDigest(corpus, true);
  ASSERT_EQ(old_digest, CorpusDigest(corpus, false));
  // Runs only after the assertion above has held, so a digest is written only when both paths
  // agree. The format is one line of 16 hex digits per entry, which is how codec_test.cc reads its
  // stored digest.
  if (const char* path = std::getenv("WM_WRITE_CORPUS_DIGEST")) std::ofstream(path) << old_digest;
}

TEST(CodecCompareTest, DecodingOfMutatedEncodings) {
  RandomFiller filler(2);
  // Separate from the filler's generator, so a change to the mutations leaves the random messages
  // as they are.
  std::mt19937 rng(3);
  for (const Descriptor* d : AllMessageTypes()) {
    for (int i = 0; i < 40; ++i) {
      auto m = New(d);
      filler.Fill(m.get(), 0);
      const std::string valid = OldMarshal(*m);
      // An empty encoding has no byte to change, and the modulo by in.size() below would divide by
      // zero.
      if (valid.empty()) continue;
      for (int j = 0; j < 50; ++j) {
        std::string in = valid;
        // Applies one to four edits: k starts at 0 to 3 and the loop includes 0.
        for (int k = rng() % 4; k >= 0; --k) {
          switch (rng() % 3) {
            case 0:
              in[rng() % in.size()] = static_cast<char>(rng());
              break;
            case 1:
              // The new length is 0 to size - 1, so this edit cuts at least one byte and may leave
              // nothing.
              in.resize(rng() % in.size());
              break;
            default:
              in.insert(rng() % (in.size() + 1), 1, static_cast<char>(rng()));
              break;
          }
          // Starts over from the valid bytes when a cut removed everything, because the next edit
          // takes a remainder by the size.
          if (in.empty()) in = valid;
        }
        CompareDecoding(d, in, "mutation");
      }
    }
  }
}

}  // namespace
}  // namespace watchmere
