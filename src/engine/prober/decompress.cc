/*
 * Turns a compressed response body into plain bytes piece by piece, so no whole body is held in
 * memory. GetDecompressionReader picks a decoder by algorithm name. Its Write then takes raw
 * pieces in order, cut at any point, and passes output on through a callback in blocks of at most
 * 64 KiB. Close comes last and tells a complete stream from a truncated one. A decoding error is
 * kept, and later calls return it again.
 */
#include "engine/prober/decompress.h"
#include "base/strings.h"

#include <brotli/decode.h>
#include <zlib.h>

namespace engine::prober {
namespace {

constexpr size_t kChunk = 64 * 1024;

class ZlibDecoder : public BodyDecoder {
 public:
  ZlibDecoder(int window_bits, std::string prefix) : window_bits_(window_bits), prefix_(std::move(prefix)) {
    ok_ = inflateInit2(&zs_, window_bits_) == Z_OK;
  }
  ~ZlibDecoder() override {
    if (ok_) inflateEnd(&zs_);
  }

  base::Error Write(std::string_view raw, const Output& out) override {
    if (!ok_) return base::New(prefix_ + "cannot initialise decoder");
    // After corrupt input the stream state is unusable, so later pieces are refused with the same
    // error.
    if (err_) return err_;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    zs_.avail_in = static_cast<uInt>(raw.size());
    char buf[kChunk];
    while (true) {
      if (ended_) {
        if (zs_.avail_in == 0) break;
        // gzip allows several members back to back; raw DEFLATE ends at its
        // final block and what follows is not read.
        if (window_bits_ <= MAX_WBITS) break;
        // Leaves next_in and avail_in alone, so the next member is read from where the last one
        // stopped.
        inflateReset(&zs_);
        ended_ = false;
      }
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (size_t n = sizeof buf - zs_.avail_out; n > 0) out(std::string_view(buf, n));
      if (rc == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      if (rc == Z_BUF_ERROR) break;  // no progress without more input
      if (rc != Z_OK) {
        err_ = base::New(prefix_ + (zs_.msg ? zs_.msg : "corrupt input"));
        return err_;
      }
      // A full buffer may mean that zlib still holds output, so go round again even with no input
      // left: 200 KiB from one small piece comes out as three blocks of 65536 bytes and one of
      // 8192.
      if (zs_.avail_in == 0 && zs_.avail_out != 0) break;  // all consumed, all given out
    }
    return {};
  }

  base::Error Close() override {
    if (err_) return err_;
    // A further gzip member clears ended_, so a body cut inside its second member fails here too.
    if (!ended_) return base::New("unexpected EOF");
    return {};
  }

 private:
  int window_bits_;
  std::string prefix_;
  z_stream zs_{};
  bool ok_ = false;
  bool ended_ = false;
  base::Error err_;
};

class BrotliBodyDecoder : public BodyDecoder {
 public:
  BrotliBodyDecoder() : st_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliBodyDecoder() override { BrotliDecoderDestroyInstance(st_); }

  base::Error Write(std::string_view raw, const Output& out) override {
    if (err_) return err_;
    size_t avail_in = raw.size();
    const auto* next_in = reinterpret_cast<const uint8_t*>(raw.data());
    uint8_t buf[kChunk];
    // Bytes after the end of the brotli stream are ignored, in this call and in later ones.
    while (!done_) {
      size_t avail_out = sizeof buf;
      uint8_t* next_out = buf;
      auto rc = BrotliDecoderDecompressStream(st_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      if (size_t n = sizeof buf - avail_out; n > 0) out(std::string_view(reinterpret_cast<char*>(buf), n));
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
        done_ = true;
      } else if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
        break;
      } else if (rc == BROTLI_DECODER_RESULT_ERROR) {
        err_ = base::New(std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st_)));
        return err_;
      }
    }
    return {};
  }

  base::Error Close() override {
    if (err_) return err_;
    if (!done_) return base::New("unexpected EOF");
    return {};
  }

 private:
  BrotliDecoderState* st_;
  bool done_ = false;
  base::Error err_;
};

}  // namespace

// A null decoder without an error means the body needs no decoding. `first` is only inspected, so
// the caller must still pass those bytes to Write.
base::Result<std::unique_ptr<BodyDecoder>> GetDecompressionReader(const std::string& algorithm,
                                                                  std::string_view first) {
  std::string a = base::AsciiLower(algorithm);
  if (a == "br") return std::unique_ptr<BodyDecoder>(std::make_unique<BrotliBodyDecoder>());
  if (a == "gzip") {
    if (first.empty()) return base::New("EOF");
    if (first.size() < kDecoderHeaderBytes) return base::New("unexpected EOF");
    if (static_cast<unsigned char>(first[0]) != 0x1f || static_cast<unsigned char>(first[1]) != 0x8b || first[2] != 8) {
      return base::New("gzip: invalid header");
    }
    // MAX_WBITS is 15: adding 16 makes zlib expect a gzip wrapper, while the negative value below
    // selects raw DEFLATE with no header or checksum.
    return std::unique_ptr<BodyDecoder>(std::make_unique<ZlibDecoder>(16 + MAX_WBITS, "gzip: "));
  }
  if (a == "deflate") return std::unique_ptr<BodyDecoder>(std::make_unique<ZlibDecoder>(-MAX_WBITS, "flate: "));
  if (a == "identity" || a.empty()) return std::unique_ptr<BodyDecoder>();
  return base::New("unsupported compression algorithm");
}

}  // namespace engine::prober
