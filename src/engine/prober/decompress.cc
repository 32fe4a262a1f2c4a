#include "engine/prober/decompress.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <cctype>

namespace engine::prober {
namespace {

class ZlibDecoder : public BodyDecoder {
 public:
  ZlibDecoder(int window_bits, std::string prefix) : window_bits_(window_bits), prefix_(std::move(prefix)) {}
  base::Error Decode(const std::string& raw, std::string* out) override {
    z_stream zs{};
    if (inflateInit2(&zs, window_bits_) != Z_OK) return base::New(prefix_ + "cannot initialise decoder");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    zs.avail_in = static_cast<uInt>(raw.size());
    char buf[16384];
    base::Error err;
    while (true) {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      int rc = inflate(&zs, Z_NO_FLUSH);
      out->append(buf, sizeof buf - zs.avail_out);
      if (rc == Z_STREAM_END) {
        // gzip allows several members back to back.
        if (window_bits_ > MAX_WBITS && zs.avail_in > 0) {
          inflateReset(&zs);
          continue;
        }
        break;
      }
      if (rc == Z_OK) continue;
      if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
        err = base::New("unexpected EOF");
        break;
      }
      err = base::New(prefix_ + (zs.msg ? zs.msg : "corrupt input"));
      break;
    }
    inflateEnd(&zs);
    return err;
  }

 private:
  int window_bits_;
  std::string prefix_;
};

class BrotliBodyDecoder : public BodyDecoder {
 public:
  base::Error Decode(const std::string& raw, std::string* out) override {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    size_t avail_in = raw.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(raw.data());
    base::Error err;
    uint8_t buf[16384];
    while (true) {
      size_t avail_out = sizeof buf;
      uint8_t* next_out = buf;
      auto rc = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out->append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
        err = base::New("unexpected EOF");
        break;
      }
      err = base::New(std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st)));
      break;
    }
    BrotliDecoderDestroyInstance(st);
    return err;
  }
};

}  // namespace

base::Result<std::unique_ptr<BodyDecoder>> GetDecompressionReader(const std::string& algorithm,
                                                                  const std::string& raw) {
  std::string a;
  for (char c : algorithm) a.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (a == "br") return std::unique_ptr<BodyDecoder>(std::make_unique<BrotliBodyDecoder>());
  if (a == "gzip") {
    if (raw.empty()) return base::New("EOF");
    if (raw.size() < 10) return base::New("unexpected EOF");
    if (static_cast<unsigned char>(raw[0]) != 0x1f || static_cast<unsigned char>(raw[1]) != 0x8b || raw[2] != 8) {
      return base::New("gzip: invalid header");
    }
    return std::unique_ptr<BodyDecoder>(std::make_unique<ZlibDecoder>(16 + MAX_WBITS, "gzip: "));
  }
  if (a == "deflate") return std::unique_ptr<BodyDecoder>(std::make_unique<ZlibDecoder>(-MAX_WBITS, "flate: "));
  if (a == "identity" || a.empty()) return std::unique_ptr<BodyDecoder>();
  return base::New("unsupported compression algorithm");
}

}  // namespace engine::prober
