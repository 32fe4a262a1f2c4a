// A fake checks API: a grpc++ server of all five services that follows a
// Scenario, speaks the project codec over raw byte buffers, and records every
// call it receives. Used in-process by tests and by the fake-checks-api
// program.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "base/error.h"
#include "fake-checks-api/scenario.h"

namespace fake_checks_api {

struct RecordedCall {
  std::string method;                           // full path
  std::map<std::string, std::string> metadata;  // client metadata; repeated keys joined by ","
  size_t request_bytes = 0;                     // size of the request as received
  bool client_closed = false;                   // the client closed its sending side after the request
  std::string request_json;                     // the decoded request (protobuf JSON); empty when undecodable
  std::string error;                            // why the request could not be decoded

  // One JSON line: {"method", "metadata", "requestBytes", "clientClosed",
  // "request" | "error"}.
  std::string ToJsonLine() const;
};

class Server {
 public:
  // Listens on listen_address ("127.0.0.1:0" picks a free port); appends each
  // call as a JSON line to record_path when it is not empty.
  static base::Result<std::unique_ptr<Server>> Start(Scenario scenario, const std::string& listen_address,
                                                     const std::string& record_path = "");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }
  // host:port to dial.
  const std::string& Address() const { return address_; }

  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> Calls(const std::string& method) const;
  // Waits until at least n calls of method have arrived; false on timeout.
  bool WaitForCalls(const std::string& method, size_t n, std::chrono::milliseconds timeout) const;

  // Cancels the calls still open and stops. Idempotent.
  void Shutdown();

 private:
  struct Call;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  explicit Server(Scenario scenario);
  void Dispatch();
  void Serve(Call& call);
  void Record(RecordedCall rec);
  // The injected error for the next call of method, if any.
  bool NextInjectedError(const std::string& method, StatusRule* status, bool* hold);
  const StreamScript* NextScript(const std::string& method, const std::vector<StreamScript>& scripts);
  void RunStream(Call& call, const StreamScript* script);

  std::mutex mu_;  // guards scenario_.errors, stream_calls_, workers_
  Scenario scenario_;
  std::map<std::string, size_t> stream_calls_;

  mutable std::mutex record_mu_;
  mutable std::condition_variable record_cv_;
  std::vector<RecordedCall> calls_;
  std::ofstream record_file_;

  grpc::AsyncGenericService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> server_cq_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::string address_;
  std::thread dispatcher_;
  std::list<Worker> workers_;
  bool shut_down_ = false;
};

}  // namespace fake_checks_api
