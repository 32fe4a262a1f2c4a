#include "http/curl.h"

#include <mutex>

namespace http {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlTransfer PerformUntilDone(const base::ContextPtr& ctx, const std::shared_ptr<CURLM>& multi, CURL* easy) {
  CURLM* m = multi.get();
  curl_multi_add_handle(m, easy);
  auto wake = ctx->OnCancel([multi] { curl_multi_wakeup(multi.get()); });
  CurlTransfer out;
  while (!ctx->Done()) {
    int running = 0;
    curl_multi_perform(m, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        out.result = msg->data.result;
        out.finished = true;
      }
    }
    if (out.finished || running == 0) break;
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  wake.Release();
  curl_multi_remove_handle(m, easy);
  return out;
}

}  // namespace http
