// protoc-gen-wmcodec: writes the project's wire codec for every message of a
// .proto file, next to protoc's own C++ output:
//
//   <name>.codec.h   declarations in namespace watchmere
//   <name>.codec.cc  per message: Size, EncodeBackward, Decode and the
//                    public Marshal, MarshalAppend and Unmarshal
//
// The functions reach the generated classes only through their public
// accessors and follow the codec rules listed in pb/watchmere/codec.h; the
// byte-level work is in pb/watchmere/wire.h. Run by CMake as
//
//   protoc --plugin=protoc-gen-wmcodec=<this> --wmcodec_out=<dir> ...
#include <fmt/format.h>
#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace wmcodec {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::compiler::CodeGenerator;
using google::protobuf::compiler::GeneratorContext;

// Field option (watchmere.always_present), declared in pb/watchmere/options.proto.
constexpr int kAlwaysPresentOption = 51001;

// Names protoc's C++ generator gives a trailing underscore.
const std::set<std::string>& CppKeywords() {
  static const std::set<std::string> kKeywords = {
      "NULL",          "alignas",      "alignof",   "and",        "and_eq",
      "asm",           "auto",         "bitand",    "bitor",      "bool",
      "break",         "case",         "catch",     "char",       "class",
      "compl",         "const",        "constexpr", "const_cast", "continue",
      "decltype",      "default",      "delete",    "do",         "double",
      "dynamic_cast",  "else",         "enum",      "explicit",   "export",
      "extern",        "false",        "float",     "for",        "friend",
      "goto",          "if",           "inline",    "int",        "long",
      "mutable",       "namespace",    "new",       "noexcept",   "not",
      "not_eq",        "nullptr",      "operator",  "or",         "or_eq",
      "private",       "protected",    "public",    "register",   "reinterpret_cast",
      "return",        "short",        "signed",    "sizeof",     "static",
      "static_assert", "static_cast",  "struct",    "switch",     "template",
      "this",          "thread_local", "throw",     "true",       "try",
      "typedef",       "typeid",       "typename",  "union",      "unsigned",
      "using",         "virtual",      "void",      "volatile",   "wchar_t",
      "while",         "xor",          "xor_eq",    "char8_t",    "char16_t",
      "char32_t",      "concept",      "consteval", "constinit",  "co_await",
      "co_return",     "co_yield",     "requires",
  };
  return kKeywords;
}

// The accessor name protoc's C++ generator uses: the field name in lower
// case, with an underscore after a C++ keyword.
std::string AccessorName(const FieldDescriptor* field) {
  std::string name = field->name();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (CppKeywords().count(name)) name.push_back('_');
  return name;
}

// The field's name in decoding errors: "label_mode" -> "LabelMode", first
// letter and every letter after an underscore raised, underscores dropped.
std::string CodeName(const std::string& schema_name) {
  std::string out;
  bool raise = true;
  for (char c : schema_name) {
    if (c == '_') {
      raise = true;
      continue;
    }
    out.push_back(raise && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    raise = false;
  }
  return out;
}

// "a.b" -> "a::b"
std::string Namespace(const std::string& package) {
  std::string out;
  for (char c : package) {
    if (c == '.') {
      out += "::";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The C++ name of a message or enumeration as seen from namespace watchmere:
// nested types as Outer::Inner, the package as a namespace unless it is
// watchmere itself.
template <typename Type>
std::string CppName(const Type* type, const std::string& scope_name) {
  std::string ns = Namespace(type->file()->package());
  std::string prefix = ns.empty() ? "::" : (ns == "watchmere" ? "" : ns + "::");
  return prefix + scope_name;
}

std::string NestedName(const Descriptor* message) {
  if (message->containing_type() == nullptr) return message->name();
  return NestedName(message->containing_type()) + "::" + message->name();
}

std::string MessageName(const Descriptor* message) { return CppName(message, NestedName(message)); }

std::string EnumName(const EnumDescriptor* e) {
  std::string name = e->containing_type() ? NestedName(e->containing_type()) + "::" + e->name() : e->name();
  return CppName(e, name);
}

// "pb/watchmere/checks.proto" -> "pb/watchmere/checks"
std::string Stem(const std::string& proto_path) {
  std::string::size_type dot = proto_path.rfind(".proto");
  return dot == std::string::npos ? proto_path : proto_path.substr(0, dot);
}

// "pb/watchmere/checks" -> "PbWatchmereChecks"
std::string PascalCase(const std::string& path) {
  std::string out;
  bool raise = true;
  for (char c : path) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      raise = true;
      continue;
    }
    out.push_back(raise && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    raise = false;
  }
  return out;
}

std::string RegisterFunction(const std::string& stem) { return "Register" + PascalCase(stem) + "Codecs"; }

bool AlwaysPresent(const FieldDescriptor* field) {
  // Read from the serialised options, so it works whether or not this
  // program knows the option's declaration.
  google::protobuf::UnknownFieldSet fields;
  if (!fields.ParseFromString(field->options().SerializeAsString())) return false;
  bool present = false;
  for (int i = 0; i < fields.field_count(); ++i) {
    const auto& f = fields.field(i);
    if (f.number() == kAlwaysPresentOption && f.type() == google::protobuf::UnknownField::TYPE_VARINT) {
      present = f.varint() != 0;
    }
  }
  return present;
}

// How one field kind is measured, written and read. Varint kinds have a size
// function; fixed-width kinds a byte count.
struct Kind {
  const char* name;      // suffix of the wire:: writers and readers: PutInt64, ReadInt64
  const char* cpp_type;  // the decoder's local
  int fixed_width;       // 8 or 4 for fixed-width kinds, 0 for varints
  const char* packed;    // PutPacked<packed> / ReadPacked<packed> / Packed<packed>Size
};

const Kind* ScalarKind(FieldDescriptor::Type type) {
  static const Kind kInt64{"Int64", "int64_t", 0, "Varint"};
  static const Kind kInt32{"Int32", "int32_t", 0, "Varint"};
  static const Kind kUInt64{"UInt64", "uint64_t", 0, "Varint"};
  static const Kind kUInt32{"UInt32", "uint32_t", 0, "Varint"};
  static const Kind kSInt64{"SInt64", "int64_t", 0, "ZigZag"};
  static const Kind kSInt32{"SInt32", "int32_t", 0, "ZigZag"};
  static const Kind kBool{"Bool", "bool", 0, "Varint"};
  static const Kind kDouble{"Double", "double", 8, "Fixed"};
  static const Kind kFloat{"Float", "float", 4, "Fixed"};
  static const Kind kFixed64{"Fixed64", "uint64_t", 8, "Fixed"};
  static const Kind kFixed32{"Fixed32", "uint32_t", 4, "Fixed"};
  static const Kind kSFixed64{"SFixed64", "int64_t", 8, "Fixed"};
  static const Kind kSFixed32{"SFixed32", "int32_t", 4, "Fixed"};
  switch (type) {
    case FieldDescriptor::TYPE_INT64:
      return &kInt64;
    case FieldDescriptor::TYPE_INT32:
      return &kInt32;
    case FieldDescriptor::TYPE_ENUM:
      return &kInt32;
    case FieldDescriptor::TYPE_UINT64:
      return &kUInt64;
    case FieldDescriptor::TYPE_UINT32:
      return &kUInt32;
    case FieldDescriptor::TYPE_SINT64:
      return &kSInt64;
    case FieldDescriptor::TYPE_SINT32:
      return &kSInt32;
    case FieldDescriptor::TYPE_BOOL:
      return &kBool;
    case FieldDescriptor::TYPE_DOUBLE:
      return &kDouble;
    case FieldDescriptor::TYPE_FLOAT:
      return &kFloat;
    case FieldDescriptor::TYPE_FIXED64:
      return &kFixed64;
    case FieldDescriptor::TYPE_FIXED32:
      return &kFixed32;
    case FieldDescriptor::TYPE_SFIXED64:
      return &kSFixed64;
    case FieldDescriptor::TYPE_SFIXED32:
      return &kSFixed32;
    default:
      return nullptr;
  }
}

// Lines of C++ with indentation.
class Writer {
 public:
  template <typename... Args>
  void Line(fmt::format_string<Args...> format, Args&&... args) {
    out_.append(static_cast<size_t>(indent_) * 2, ' ');
    out_ += fmt::format(format, std::forward<Args>(args)...);
    out_.push_back('\n');
  }
  void Blank() { out_.push_back('\n'); }
  void In() { ++indent_; }
  void Out() { --indent_; }
  const std::string& Text() const { return out_; }

 private:
  std::string out_;
  int indent_ = 0;
};

struct Field {
  const FieldDescriptor* fd;
  std::string accessor;  // id, labels, public_
  std::string code_name;
  int number;
  const Kind* kind;  // scalars only
  bool repeated;
  bool in_oneof;  // member of a real oneof: written whenever set, zero too
  bool always_present;
  bool is_string;  // string or bytes
  bool is_message;
  bool deprecated;  // accessors marked deprecated: reached through reflection
};

// The deprecated field's reflection handle, a function-local static.
std::string HandleName(const Field& f) { return "k" + f.code_name; }

// The expression of a singular field's value in a function taking m.
std::string Value(const Field& f) {
  if (f.deprecated) return fmt::format("{}.Get<{}>(m)", HandleName(f), f.kind->cpp_type);
  return "m." + f.accessor + "()";
}

void DeclareHandle(const Descriptor* message, const Field& f, Writer* w) {
  w->Line("static const wire::DeprecatedField {}({}::descriptor(), {});", HandleName(f), MessageName(message),
          f.number);
}

std::vector<Field> FieldsOf(const Descriptor* message) {
  std::vector<Field> fields;
  for (int i = 0; i < message->field_count(); ++i) {
    const FieldDescriptor* fd = message->field(i);
    Field f{};
    f.fd = fd;
    f.accessor = AccessorName(fd);
    f.code_name = CodeName(fd->name());
    f.number = fd->number();
    f.kind = ScalarKind(fd->type());
    f.repeated = fd->is_repeated();
    f.in_oneof = fd->real_containing_oneof() != nullptr;
    f.is_string = fd->type() == FieldDescriptor::TYPE_STRING || fd->type() == FieldDescriptor::TYPE_BYTES;
    f.is_message = fd->type() == FieldDescriptor::TYPE_MESSAGE;
    f.always_present = f.is_message && !f.repeated && AlwaysPresent(fd);
    f.deprecated = fd->options().deprecated();
    fields.push_back(f);
  }
  std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.number < b.number; });
  return fields;
}

// Every message of the file, nested ones after their parent.
void CollectMessages(const Descriptor* message, std::vector<const Descriptor*>* out) {
  out->push_back(message);
  for (int i = 0; i < message->nested_type_count(); ++i) CollectMessages(message->nested_type(i), out);
}

// "7 repeated Label labels"; without the number in a case label.
std::string Comment(const Field& f, bool with_number = true) {
  std::string type = f.is_message                                 ? MessageName(f.fd->message_type())
                     : f.fd->type() == FieldDescriptor::TYPE_ENUM ? EnumName(f.fd->enum_type())
                                                                  : f.fd->type_name();
  std::string text = fmt::format("{}{} {}", f.repeated ? "repeated " : "", type, f.fd->name());
  return with_number ? fmt::format("{} {}", f.number, text) : text;
}

// The condition under which a singular field is written, or "" for always.
std::string WrittenWhen(const Field& f) {
  const std::string value = Value(f);
  if (f.in_oneof) return "m.has_" + f.accessor + "()";
  if (f.is_message) return f.always_present ? "" : "m.has_" + f.accessor + "()";
  if (f.is_string) return "!" + value + ".empty()";
  if (f.fd->type() == FieldDescriptor::TYPE_BOOL) return value;
  return value + " != 0";  // -0.0 compares equal to 0 and is left out; NaN is written
}

void WriteSize(const Descriptor* message, const std::vector<Field>& fields, Writer* w) {
  const std::string param = fields.empty() ? "" : " m";
  w->Line("size_t Size(const {}&{}) {{", MessageName(message), param);
  w->In();
  w->Line("size_t n = 0;");
  for (const Field& f : fields) {
    const std::string tag = fmt::format("wire::TagSize({})", f.number);
    const std::string value = Value(f);
    w->Line("// {}", Comment(f));
    if (f.deprecated) DeclareHandle(message, f, w);
    if (f.repeated) {
      if (f.is_message) {
        w->Line("for (const auto& e : {}) n += {} + wire::DelimitedSize(Size(e));", value, tag);
      } else if (f.is_string) {
        w->Line("for (const std::string& e : {}) n += {} + wire::DelimitedSize(e.size());", value, tag);
      } else {
        w->Line("if (!{}.empty()) n += {} + wire::DelimitedSize(wire::Packed{}Size({}));", value, tag, f.kind->packed,
                value);
      }
      continue;
    }
    std::string term;
    if (f.is_message) {
      term = fmt::format("{} + wire::DelimitedSize(Size({}))", tag, value);
    } else if (f.is_string) {
      term = fmt::format("{} + wire::DelimitedSize({}.size())", tag, value);
    } else if (f.kind->fixed_width) {
      term = fmt::format("{} + {}", tag, f.kind->fixed_width);
    } else if (f.fd->type() == FieldDescriptor::TYPE_BOOL) {
      term = fmt::format("{} + 1", tag);
    } else {
      term = fmt::format("{} + wire::{}Size({})", tag, f.kind->name, value);
    }
    std::string when = WrittenWhen(f);
    if (when.empty()) {
      w->Line("n += {};", term);
    } else {
      w->Line("if ({}) n += {};", when, term);
    }
  }
  w->Line("return n;");
  w->Out();
  w->Line("}}");
}

void WriteEncode(const Descriptor* message, const std::vector<Field>& fields, Writer* w) {
  const std::string param = fields.empty() ? "" : " m";
  w->Line("// Fields from the last to the first, so they land in ascending order.");
  w->Line("uint8_t* EncodeBackward(const {}&{}, uint8_t* p) {{", MessageName(message), param);
  w->In();
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    const Field& f = *it;
    const std::string value = Value(f);
    w->Line("// {}", Comment(f));
    if (f.deprecated) DeclareHandle(message, f, w);
    if (f.repeated) {
      if (f.is_message || f.is_string) {
        w->Line("for (int i = m.{}_size() - 1; i >= 0; --i) {{", f.accessor);
        w->In();
        if (f.is_message) {
          w->Line("uint8_t* end = p;");
          w->Line("p = EncodeBackward(m.{}(i), p);", f.accessor);
          w->Line("p = wire::PutKeyAndLength<{}>(p, static_cast<size_t>(end - p));", f.number);
        } else {
          w->Line("p = wire::PutBytes<{}>(p, m.{}(i));", f.number, f.accessor);
        }
        w->Out();
        w->Line("}}");
      } else {
        w->Line("if (!{}.empty()) p = wire::PutPacked{}<{}>(p, {});", value, f.kind->packed, f.number, value);
      }
      continue;
    }
    std::string when = WrittenWhen(f);
    if (f.is_message) {
      if (when.empty()) {
        w->Line("{{");
      } else {
        w->Line("if ({}) {{", when);
      }
      w->In();
      w->Line("uint8_t* end = p;");
      w->Line("p = EncodeBackward({}, p);", value);
      w->Line("p = wire::PutKeyAndLength<{}>(p, static_cast<size_t>(end - p));", f.number);
      w->Out();
      w->Line("}}");
      continue;
    }
    const char* put = f.is_string ? "Bytes" : f.kind->name;
    // A bool is written only when true (outside a oneof).
    const bool is_true = f.fd->type() == FieldDescriptor::TYPE_BOOL && !f.in_oneof;
    w->Line("if ({}) p = wire::Put{}<{}>(p, {});", when, put, f.number, is_true ? "true" : value);
  }
  w->Line("return p;");
  w->Out();
  w->Line("}}");
}

void WriteDecode(const Descriptor* message, const std::vector<Field>& fields, Writer* w) {
  w->Line("base::Error Decode(std::string_view data, {}*{}, int depth) {{", MessageName(message),
          fields.empty() ? "" : " m");
  w->In();
  w->Line("if (depth > wire::kMaxDepth) return wire::NestingTooDeep();");
  w->Line("wire::Reader in(data);");
  w->Line("while (!in.Done()) {{");
  w->In();
  w->Line("wire::Tag tag;");
  w->Line("if (!in.ReadTag(&tag)) return in.Error(\"{}\");", message->name());
  if (fields.empty()) {
    w->Line("if (!in.Skip()) return in.Error(\"{}\");", message->name());
    w->Out();
    w->Line("}}");
    w->Line("return {{}};");
    w->Out();
    w->Line("}}");
    return;
  }
  w->Line("switch (tag.number) {{");
  w->In();
  for (const Field& f : fields) {
    w->Line("case {}: {{  // {}", f.number, Comment(f, false));
    w->In();
    const std::string fail = fmt::format("return in.Error(\"{}\");", f.code_name);
    if (f.is_message || f.is_string) {
      w->Line("std::string_view v;");
      w->Line("if (!in.ReadBytes(tag, &v)) {}", fail);
      if (f.is_message) {
        std::string target = f.repeated ? "m->add_" + f.accessor + "()" : "m->mutable_" + f.accessor + "()";
        w->Line("if (auto err = Decode(v, {}, depth + 1)) return err;", target);
      } else if (f.repeated) {
        w->Line("m->add_{}()->assign(v.data(), v.size());", f.accessor);
      } else {
        w->Line("m->mutable_{}()->assign(v.data(), v.size());", f.accessor);
      }
    } else if (f.repeated) {
      w->Line("if (!in.ReadPacked{}(tag, m->mutable_{}())) {}", f.kind->packed, f.accessor, fail);
    } else {
      w->Line("{} v;", f.kind->cpp_type);
      w->Line("if (!in.Read{}(tag, &v)) {}", f.kind->name, fail);
      if (f.deprecated) {
        DeclareHandle(message, f, w);
        w->Line("{}.Set<{}>(m, v);", HandleName(f), f.kind->cpp_type);
      } else if (f.fd->type() == FieldDescriptor::TYPE_ENUM) {
        w->Line("m->set_{}(static_cast<{}>(v));", f.accessor, EnumName(f.fd->enum_type()));
      } else {
        w->Line("m->set_{}(v);", f.accessor);
      }
    }
    w->Line("break;");
    w->Out();
    w->Line("}}");
  }
  w->Line("default:  // unknown: skipped and dropped");
  w->In();
  w->Line("if (!in.Skip()) return in.Error(\"{}\");", message->name());
  w->Out();
  w->Out();
  w->Line("}}");
  w->Out();
  w->Line("}}");
  w->Line("return {{}};");
  w->Out();
  w->Line("}}");
}

class Generator : public CodeGenerator {
 public:
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

  bool Generate(const FileDescriptor* file, const std::string& /*parameter*/, GeneratorContext* context,
                std::string* error) const override {
    if (file->syntax() != FileDescriptor::SYNTAX_PROTO3) {
      *error = file->name() + ": only proto3 files are supported";
      return false;
    }
    std::vector<const Descriptor*> messages;
    for (int i = 0; i < file->message_type_count(); ++i) CollectMessages(file->message_type(i), &messages);
    for (const Descriptor* m : messages) {
      for (int i = 0; i < m->field_count(); ++i) {
        const FieldDescriptor* fd = m->field(i);
        if (fd->is_map()) {
          *error = fd->full_name() + ": map fields are not supported";
          return false;
        }
        if (fd->type() == FieldDescriptor::TYPE_GROUP) {
          *error = fd->full_name() + ": groups are not supported";
          return false;
        }
        if (fd->options().deprecated() &&
            (fd->is_repeated() || ScalarKind(fd->type()) == nullptr || fd->real_containing_oneof() != nullptr)) {
          *error = fd->full_name() + ": only singular scalar fields outside a oneof may be deprecated";
          return false;
        }
      }
    }
    const std::string stem = Stem(file->name());
    Emit(context, stem + ".codec.h", Header(file, stem, messages));
    Emit(context, stem + ".codec.cc", Source(file, stem, messages));
    return true;
  }

 private:
  static void Emit(GeneratorContext* context, const std::string& name, const std::string& text) {
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(context->Open(name));
    void* data;
    int size;
    size_t written = 0;
    while (written < text.size() && out->Next(&data, &size)) {
      size_t n = std::min(static_cast<size_t>(size), text.size() - written);
      std::copy_n(text.data() + written, n, static_cast<char*>(data));
      written += n;
      if (n < static_cast<size_t>(size)) out->BackUp(size - static_cast<int>(n));
    }
  }

  // Codec headers of the other files whose messages this file's fields hold.
  static std::set<std::string> DependencyHeaders(const FileDescriptor* file,
                                                 const std::vector<const Descriptor*>& messages) {
    std::set<std::string> headers;
    for (const Descriptor* m : messages) {
      for (int i = 0; i < m->field_count(); ++i) {
        const Descriptor* type = m->field(i)->message_type();
        if (type != nullptr && type->file() != file) headers.insert(Stem(type->file()->name()) + ".codec.h");
      }
    }
    return headers;
  }

  static std::string Header(const FileDescriptor* file, const std::string& stem,
                            const std::vector<const Descriptor*>& messages) {
    Writer w;
    w.Line("// Generated by protoc-gen-wmcodec from {}. Do not edit.", file->name());
    w.Line("//");
    w.Line("// The project's wire codec for the messages of this file (rules in");
    w.Line("// pb/watchmere/codec.h). Marshal, MarshalAppend, Size and Unmarshal are the");
    w.Line("// entry points. The codec of messages that hold these calls the other two:");
    w.Line("// EncodeBackward(m, end) writes m's encoding so that it ends at end and");
    w.Line("// returns where it starts; Decode(data, m, depth) decodes a message nested");
    w.Line("// depth levels deep.");
    w.Line("#pragma once");
    w.Blank();
    w.Line("#include <cstddef>");
    w.Line("#include <cstdint>");
    w.Line("#include <string>");
    w.Line("#include <string_view>");
    w.Blank();
    w.Line("#include \"base/error.h\"");
    for (const std::string& h : DependencyHeaders(file, messages)) w.Line("#include \"{}\"", h);
    w.Line("#include \"{}.pb.h\"", stem);
    w.Blank();
    w.Line("namespace watchmere {{");
    for (const Descriptor* m : messages) {
      const std::string name = MessageName(m);
      w.Blank();
      w.Line("// {}", m->full_name());
      w.Line("size_t Size(const {}& m);", name);
      w.Line("std::string Marshal(const {}& m);", name);
      w.Line("void MarshalAppend(const {}& m, std::string* out);", name);
      w.Line("base::Error Unmarshal(std::string_view data, {}* m);", name);
      w.Line("uint8_t* EncodeBackward(const {}& m, uint8_t* end);", name);
      w.Line("base::Error Decode(std::string_view data, {}* m, int depth);", name);
    }
    if (!messages.empty()) {
      w.Blank();
      w.Line("// Registers the messages above for the google::protobuf::Message entry points");
      w.Line("// of pb/watchmere/codec.h; every program that includes this header runs it.");
      w.Line("bool {}();", RegisterFunction(stem));
      w.Line("inline const bool k{}Registered = {}();", PascalCase(stem) + "Codecs", RegisterFunction(stem));
    }
    w.Blank();
    w.Line("}}  // namespace watchmere");
    return w.Text();
  }

  static std::string Source(const FileDescriptor* file, const std::string& stem,
                            const std::vector<const Descriptor*>& messages) {
    Writer w;
    w.Line("// Generated by protoc-gen-wmcodec from {}. Do not edit.", file->name());
    w.Line("#include \"{}.codec.h\"", stem);
    w.Blank();
    w.Line("#include \"pb/watchmere/wire.h\"");
    w.Blank();
    w.Line("namespace watchmere {{");
    w.Line("namespace {{");
    w.Blank();
    w.Line("template <typename T>");
    w.Line("void AppendEncoding(const T& m, std::string* out) {{");
    w.In();
    w.Line("const size_t size = Size(m);");
    w.Line("uint8_t* end = wire::Extend(out, size);");
    w.Line("wire::CheckFilled(EncodeBackward(m, end), end - size, m);");
    w.Out();
    w.Line("}}");
    w.Blank();
    w.Line("}}  // namespace");
    for (const Descriptor* m : messages) {
      const std::vector<Field> fields = FieldsOf(m);
      const std::string name = MessageName(m);
      w.Blank();
      w.Line("// ---------------------------------------------------------------------------");
      w.Line("// {}", m->full_name());
      w.Blank();
      WriteSize(m, fields, &w);
      w.Blank();
      WriteEncode(m, fields, &w);
      w.Blank();
      WriteDecode(m, fields, &w);
      w.Blank();
      w.Line("std::string Marshal(const {}& m) {{", name);
      w.In();
      w.Line("std::string out;");
      w.Line("AppendEncoding(m, &out);");
      w.Line("return out;");
      w.Out();
      w.Line("}}");
      w.Blank();
      w.Line("void MarshalAppend(const {}& m, std::string* out) {{ AppendEncoding(m, out); }}", name);
      w.Blank();
      w.Line("base::Error Unmarshal(std::string_view data, {}* m) {{ return Decode(data, m, 0); }}", name);
    }
    if (messages.empty()) {
      w.Blank();
      w.Line("}}  // namespace watchmere");
      return w.Text();
    }
    w.Blank();
    w.Line("// ---------------------------------------------------------------------------");
    w.Line("// Registration, for callers that hold these as google::protobuf::Message.");
    w.Blank();
    w.Line("namespace {{");
    w.Blank();
    w.Line("template <typename T>");
    w.Line("wire::MessageCodec CodecOf() {{");
    w.In();
    w.Line("return {{&T::default_instance(),");
    w.Line("        [](const google::protobuf::Message& m) {{ return Size(static_cast<const T&>(m)); }},");
    w.Line(
        "        [](const google::protobuf::Message& m, std::string* out) {{ "
        "MarshalAppend(static_cast<const T&>(m), out); }},");
    w.Line(
        "        [](std::string_view data, google::protobuf::Message* m) {{ "
        "return Unmarshal(data, static_cast<T*>(m)); }}}};");
    w.Out();
    w.Line("}}");
    w.Blank();
    w.Line("}}  // namespace");
    w.Blank();
    w.Line("bool {}() {{", RegisterFunction(stem));
    w.In();
    w.Line("return wire::RegisterCodecs({{");
    w.In();
    for (const Descriptor* m : messages) w.Line("CodecOf<{}>(),", MessageName(m));
    w.Out();
    w.Line("}});");
    w.Out();
    w.Line("}}");
    w.Blank();
    w.Line("}}  // namespace watchmere");
    return w.Text();
  }
};

}  // namespace
}  // namespace wmcodec

int main(int argc, char* argv[]) {
  wmcodec::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
