/*
 * Forwards each version list from the runner's channel to the API. Handle receives the lists and
 * runs Report on a thread of its own for the current one, so a newer list can interrupt its
 * retries. The previous thread is cancelled and joined before the next starts, so reports from one
 * Handle call never overlap.
 */
#include "vexaversion/vexaversion.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/task_group.h"

namespace vexaversion {

namespace {

using namespace std::chrono_literals;

// The report task of one list and how to stop it.
struct Running {
  std::function<void()> cancel;
  base::Thread thread;
  // Cancelling must come first: a report that keeps failing ends only with its context, and Join
  // would block on it.
  void Stop() {
    if (cancel) cancel();
    if (thread.Joinable()) thread.Join();
  }
};

}  // namespace

Handler::Handler(HandlerOpts opts) : opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : base::RealClock()) {}

base::Error Handler::Handle(const base::ContextPtr& ctx) {
  auto ch = opts_.vexa_runner->Versions(ctx);
  opts_.logger.Debug("Starting vexa version reporter");
  Running running;
  for (;;) {
    base::RecvStatus status;
    auto list = ch->Recv(ctx, &status);
    if (status == base::RecvStatus::kDone) break;
    if (status == base::RecvStatus::kClosed) {
      opts_.logger.Debug("vexa runner done reporting versions");
      // Waiting here lets the last report go on retrying; leaving at once would cancel it through
      // Stop below.
      ctx->Wait();
      break;
    }
    running.Stop();
    opts_.logger.Debug("Received vexa versions from runner", {{"versions", *list}});
    auto [report_ctx, cancel] = base::WithCancel(ctx);
    running.cancel = cancel;
    running.thread = base::Thread("vexa-report",
                                  [this, report_ctx = report_ctx, versions = *list] { Report(report_ctx, versions); });
  }
  // The thread uses this handler, so it must be joined before Handle returns.
  running.Stop();
  return ctx->Err();
}

void Handler::Report(const base::ContextPtr& ctx, const std::vector<std::string>& versions) {
  watchmere::RegisterVexaVersionRequest req;
  for (const auto& v : versions) req.add_versions()->set_version(v);
  base::Duration wait = 1s;
  for (;;) {
    base::Error err;
    {
      // Limits one attempt, so a hanging call counts as a failure and is retried.
      auto [call_ctx, cancel] = base::WithTimeout(ctx, 5s);
      base::ScopedCancel end(cancel);
      auto resp = opts_.vexa_client->RegisterVexaVersion(call_ctx, req);
      if (!resp.Ok()) {
        err = base::Wrap("submitting vexa versions to API", resp.Error());
      } else if (resp->status().code() != watchmere::OK) {
        err = base::New(std::to_string(static_cast<int>(resp->status().code())) + ": " + resp->status().message());
      }
    }
    if (!err) {
      opts_.logger.Info("Reported vexa versions to API", {{"versions", versions}});
      return;
    }
    opts_.logger.Error("Could not send vexa versions report, will retry",
                       {{"error", err}, {"afterSeconds", std::chrono::duration<double>(wait).count()}});
    if (!clock_.Sleep(ctx, wait)) {
      opts_.logger.Error("Context canceled, giving up on unfinished vexa version report", {{"error", ctx->Err()}});
      return;
    }
    wait = std::min<base::Duration>(wait * 2, 60s);
  }
}

}  // namespace vexaversion
