/*
 * Decodes a response body piece by piece, counting its bytes and keeping them only for a body
 * check. Write holds back the first bytes of a coded body until Start can make a decoder; from
 * then on Feed passes data through it to Take. End must follow the last Write, since it settles
 * short or truncated bodies.
 */
#include "engine/prober/body.h"

namespace engine::prober {

void ResponseBody::Reset() {
  first_.clear();
  started_ = false;
  decoder_.reset();
  decoder_error_ = {};
  decode_error_ = {};
  kept_.clear();
  overflow_ = false;
  length_ = 0;
}

void ResponseBody::Take(std::string_view decoded) {
  length_ += static_cast<int64_t>(decoded.size());
  if (!keep_ || overflow_) return;
  // A body of exactly kMaxCheckedBody is kept; one byte more drops all of it, while length_ goes
  // on counting.
  if (kept_.size() + decoded.size() > kMaxCheckedBody) {
    overflow_ = true;
    kept_.clear();
    kept_.shrink_to_fit();
    return;
  }
  kept_.append(decoded);
}

bool ResponseBody::Feed(std::string_view raw) {
  if (!decoder_) {
    Take(raw);
    return true;
  }
  if (decode_error_) return true;  // the rest is received but not decoded
  decode_error_ = decoder_->Write(raw, [this](std::string_view d) { Take(d); });
  return true;
}

bool ResponseBody::Start() {
  auto dec = GetDecompressionReader(coding_, first_);
  if (!dec.Ok()) {
    decoder_error_ = dec.Error();
    return false;
  }
  decoder_ = std::move(*dec);
  started_ = true;
  std::string head;
  head.swap(first_);
  return Feed(head);
}

bool ResponseBody::Write(std::string_view raw) {
  if (decoder_error_) return false;
  if (started_) return Feed(raw);
  if (coding_.empty()) {
    started_ = true;
    return Feed(raw);
  }
  // A decoder is made once the header it checks is there.
  size_t want = kDecoderHeaderBytes - first_.size();
  // If 4 header bytes are wanted and 9 arrive, 4 complete the header and the other 5 go to Feed
  // after Start.
  first_.append(raw.substr(0, want));
  if (first_.size() < kDecoderHeaderBytes) return true;
  if (!Start()) return false;
  return raw.size() <= want || Feed(raw.substr(want));
}

void ResponseBody::End() {
  // A coded body shorter than the header.
  if (!started_ && !decoder_error_ && !coding_.empty() && !Start()) return;
  if (decoder_ && !decode_error_) decode_error_ = decoder_->Close();
}

base::Error ResponseBody::CheckError() const {
  if (!overflow_) return {};
  return base::New("http: body longer than " + std::to_string(kMaxCheckedBody) + " bytes, the most a body check reads");
}

}  // namespace engine::prober
