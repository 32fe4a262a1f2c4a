// What a run keeps of a response body: it is decoded as it arrives and
// counted, and only what a body check needs is held, up to kMaxCheckedBody.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/prober/client.h"
#include "engine/prober/decompress.h"

namespace engine::prober {

// The most a body check reads. A body check of a longer (decoded) body fails
// with a read error; the rest of the body is still read and counted, but
// never held, so a large or highly compressed body costs no memory.
inline constexpr size_t kMaxCheckedBody = 10 * 1024 * 1024;

class ResponseBody : public BodySink {
 public:
  // coding: the expected content coding ("" for none); keep: a body check
  // will read the body.
  ResponseBody(std::string coding, bool keep) : coding_(std::move(coding)), keep_(keep) {}

  void Reset() override;
  bool Write(std::string_view raw) override;
  // The transfer is over: settles the decoder.
  void End();

  // Why no decoder could be made for the body ("Failed to get decompressor").
  const base::Error& DecoderError() const { return decoder_error_; }
  // Why decoding failed part way.
  const base::Error& DecodeError() const { return decode_error_; }
  // The body as a body check reads it: the error of a body longer than
  // kMaxCheckedBody, or none.
  base::Error CheckError() const;
  const std::string& Kept() const { return kept_; }
  // Decoded bytes seen in all.
  int64_t Length() const { return length_; }

 private:
  void Take(std::string_view decoded);
  bool Feed(std::string_view raw);
  // Makes the decoder from the held first bytes and feeds them.
  bool Start();

  const std::string coding_;
  const bool keep_;
  std::string first_;  // raw bytes held until a decoder can be made
  bool started_ = false;
  std::unique_ptr<BodyDecoder> decoder_;
  base::Error decoder_error_;
  base::Error decode_error_;
  std::string kept_;
  bool overflow_ = false;
  int64_t length_ = 0;
};

}  // namespace engine::prober
