// The gRPC video server of the library: one per process, reached through
// OHOS::DelayedSingleton<RpcServer>. It parses the option words, serves
// GlimmetService on an abstract Unix socket and writes each encoded buffer of
// the current streaming call to that call's stream.
//
// Threads: the daemon's calling thread stays in InitServer and stops the
// capture of a call whose cancellation was noticed; gRPC's threads run the
// handlers; the encoder's callback thread calls ReplyVideoData; the peer
// listener's thread hands allowed connections to gRPC.
// Lock order: the capture's `mtx` before `lock_` before `callLock_`.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "glimmet.grpc.pb.h"
#include "options.h"
#include "peer_listener.h"
#include "screen_encoder.h"

namespace glimmet::rpc_server {

class RpcServer {
  public:
    using Pairs = options::Pairs;

    RpcServer() = default;
    virtual ~RpcServer();
    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;

    // Parses the pairs, serves until StopServer, then stops the capture and the
    // server. False, after a log line and a line on standard output, when the
    // server cannot be built.
    bool InitServer(const Pairs& pairs);
    void parse_params(const Pairs& pairs);
    // Ends a running InitServer: it stops serving and waits there for the server's end.
    // Cancels the current streaming call first, so that a write it waits in ends.
    void StopServer();

    // Sends one stream message to the current streaming call, or drops the
    // buffer when there is none or its cancellation was noticed.
    void ReplyVideoData(const uint8_t* data, uint64_t len, int32_t flags, int64_t pts);

    int32_t GetMode() const { return options_.mode; }
    bool GetSaveFrameStatus() const { return options_.saveFrame; }
    int32_t GetScale() const { return options_.scale; }
    int32_t GetFrameRefreshInterval() const { return options_.frameRefreshInterval; }
    int64_t GetFrameBitRate() const { return options_.frameBitRate; }
    int32_t GetiFrameInterval() const { return options_.iFrameInterval; }
    int64_t GetScreenId() const { return options_.screenId; }
    std::vector<uint64_t> GetSkipPrivacyWindowsId() const { return options_.skipPrivacyWindowsId; }
    int32_t GetSkipAppPid() const { return options_.appPid; }
    int32_t GetRepeatInterval() const { return options_.repeatInterval; }
    const options::Options& GetOptions() const { return options_; }

    class GlimmetServiceImpl final : public GlimmetService::Service {
      public:
        explicit GlimmetServiceImpl(RpcServer& server) : server_(server) {}
        ~GlimmetServiceImpl() override = default;
        grpc::Status onStart(grpc::ServerContext* context, const Empty* request,
                             grpc::ServerWriter<ReplyMessage>* writer) override;
        grpc::Status onEnd(grpc::ServerContext* context, const Empty* request, ReplyEndMessage* response) override;
        grpc::Status onRequestIDRFrame(grpc::ServerContext* context, const Empty* request,
                                       ReplyEndMessage* response) override;

      private:
        RpcServer& server_;
    };

  private:
    using Release = std::shared_ptr<screen_encoder::ReleaseSignal>;
    // What cancelling a streaming call needs; owned by its handler, its fields
    // guarded by `callLock_`.
    struct CallControl {
        grpc::ServerContext* context = nullptr;
        std::optional<std::chrono::steady_clock::time_point> writingSince;  // a Write to the call is under way
        bool cancelled = false;  // the server cancelled the call
    };
    // Makes the call current: its buffers go to `writer` from now on; re-arms the stop flag.
    uint64_t AttachCall(grpc::ServerWriter<ReplyMessage>* writer, Release release, CallControl* control);
    // Forgets the call's context and writer unless a newer call replaced them;
    // true when the server cancelled the call.
    bool DetachCall(uint64_t call, CallControl& control);
    // Cancels the call when a write to it has waited at least `stall` (a client
    // that does not read lets a write wait for ever). True once cancelled.
    bool CancelStalledCall(CallControl& control, std::chrono::steady_clock::duration stall);
    void CancelLocked(CallControl& control);
    // Raises the stop flag for the current call when it is `call` (or any, for 0)
    // and asks the serving thread to stop its capture. False once the serving
    // thread has stopped listening for that.
    bool NoticeCancelled(uint64_t call);
    void NoticeCancelledLocked(const char* function);

    std::unique_ptr<grpc::Server> server_;
    std::unique_ptr<peer_listener::Listener> listener_;
    options::Options options_;  // written by InitServer before serving, read-only after

    std::mutex lock_;  // guards the fields up to callLock_; a writer holds it during Write
    std::condition_variable stopCondition_;
    bool stopFlag_ = false;                // the current call's cancellation was noticed
    Release pendingStop_;                  // capture the serving thread is to stop
    bool shutdown_ = false;                // StopServer was called
    bool serving_ = false;                 // the serving thread waits for stops
    grpc::ServerContext* context_ = nullptr;
    grpc::ServerWriter<ReplyMessage>* writer_ = nullptr;
    Release release_;
    uint64_t callId_ = 0;
    uint64_t lastCallId_ = 0;

    // Whoever must end a writer's wait in Write reaches the call through this
    // lock alone, as the waiting writer holds `lock_`.
    std::mutex callLock_;  // guards control_ and every CallControl
    CallControl* control_ = nullptr;  // the current streaming call's
};

}  // namespace glimmet::rpc_server
