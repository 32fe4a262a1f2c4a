// End-of-input sentinels shared by the clustering kit's queues, frames and
// HTTP/2 bodies, so callers can tell a clean end from a broken one.
#pragma once

#include "base/error.h"

namespace dravel::io {

// "EOF": the input ended where a reader may stop.
inline const base::Error& Eof() {
  static const base::Error kErr = base::New("EOF");
  return kErr;
}

// "unexpected EOF": the input ended inside a unit that needed more bytes.
inline const base::Error& UnexpectedEof() {
  static const base::Error kErr = base::New("unexpected EOF");
  return kErr;
}

}  // namespace dravel::io
