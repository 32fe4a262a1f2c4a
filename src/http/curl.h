// Running one libcurl transfer so that the caller's context can end it at
// once, shared by the clients that talk to stores and report endpoints.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "base/context.h"

namespace http {

// curl_global_init, once per process.
void InitCurlOnce();

struct CurlTransfer {
  bool finished = false;       // curl reported the transfer done; false when ctx ended first
  CURLcode result = CURLE_OK;  // curl's result, when finished
};

// Adds easy to multi, drives the transfer until curl reports it done or ctx
// ends (cancelling ctx wakes the wait at once), and removes easy again. The
// cancel callback holds multi, so it may outlive this call.
CurlTransfer PerformUntilDone(const base::ContextPtr& ctx, const std::shared_ptr<CURLM>& multi, CURL* easy);

}  // namespace http
