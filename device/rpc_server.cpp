#include "rpc_server.h"

#include <grpcpp/server_posix.h>

#include <chrono>
#include <cstdio>

#include "glimmet_log.h"

namespace glimmet::rpc_server {
namespace {
constexpr const char* kUnit = "rpc_server";
constexpr int32_t kNoCaptureCount = 0;
// A write that has waited this long while its call's capture is being stopped
// belongs to a client that no longer reads.
constexpr auto kStalledWrite = std::chrono::seconds(1);
}  // namespace
#define RPC_LOG(level, fmt, ...) GLIMMET_LOG(level, kUnit, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)

RpcServer::~RpcServer() = default;

void RpcServer::parse_params(const Pairs& pairs) { options::Parse(pairs, options_); }

bool RpcServer::InitServer(const Pairs& pairs) {
    {
        std::lock_guard lock(lock_);
        shutdown_ = false;  // a StopServer before now belonged to an earlier run
    }
    options_ = options::Options{};
    parse_params(Pairs(pairs));
    const std::string socketName = options_.mode == 1 ? "screen_record_grpc_socket" : "glimmet_grpc_socket";
    GlimmetServiceImpl service(*this);
    grpc::ServerBuilder builder;
    builder.RegisterService(&service);
    server_ = builder.BuildAndStart();
    if (server_) {
        // Connections reach gRPC only through the listener, after the peer check.
        listener_ = peer_listener::Listener::Open(socketName, [this](int fd) {
            grpc::AddInsecureChannelFromFd(server_.get(), fd);
        });
    }
    if (!server_ || !listener_) {
        RPC_LOG(LOG_ERROR, "Server failed to listen on Unix Abstract Socket: %{public}s", socketName.c_str());
        std::printf("Server failed to listen on Unix Abstract Socket: %s\n", socketName.c_str());
        std::fflush(stdout);
        if (server_) server_->Shutdown();
        server_.reset();
        return false;
    }
    RPC_LOG(LOG_INFO, "Server Listening on Unix Abstract Socket: %{public}s", socketName.c_str());
    std::printf("Server Listening on Unix Abstract Socket: %s\n", socketName.c_str());
    std::fflush(stdout);

    std::unique_lock lock(lock_);
    serving_ = true;
    for (;;) {
        stopCondition_.wait(lock, [&] { return pendingStop_ || shutdown_; });
        if (shutdown_) break;
        Release target = std::move(pendingStop_);
        lock.unlock();
        screen_encoder::NativeStopScreenCopy(target.get());
        lock.lock();
    }
    serving_ = false;
    lock.unlock();

    listener_.reset();
    screen_encoder::NativeStopScreenCopy();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_->Wait();
    server_.reset();
    return true;
}

void RpcServer::StopServer() {
    RPC_LOG(LOG_INFO, "Invoke StopServer.");
    {
        // A writer waiting for a client that does not read holds `lock_`.
        std::lock_guard calls(callLock_);
        if (control_ != nullptr) CancelLocked(*control_);
    }
    {
        std::lock_guard lock(lock_);
        shutdown_ = true;
    }
    stopCondition_.notify_all();
    RPC_LOG(LOG_INFO, "Server shutdown success.");
}

uint64_t RpcServer::AttachCall(grpc::ServerWriter<ReplyMessage>* writer, Release release, CallControl* control) {
    std::lock_guard lock(lock_);
    context_ = control->context;
    writer_ = writer;
    release_ = std::move(release);
    stopFlag_ = false;
    callId_ = ++lastCallId_;
    std::lock_guard calls(callLock_);
    control_ = control;
    return callId_;
}

bool RpcServer::DetachCall(uint64_t call, CallControl& control) {
    std::lock_guard lock(lock_);
    if (callId_ == call) {
        context_ = nullptr;
        writer_ = nullptr;
        release_.reset();
        callId_ = 0;
    }
    std::lock_guard calls(callLock_);
    if (control_ == &control) control_ = nullptr;
    return control.cancelled;
}

void RpcServer::CancelLocked(CallControl& control) {
    // gRPC lets any thread cancel a call that has not finished; a Write waiting
    // on it then returns false.
    control.context->TryCancel();
    control.cancelled = true;
}

bool RpcServer::CancelStalledCall(CallControl& control, std::chrono::steady_clock::duration stall) {
    std::lock_guard calls(callLock_);
    if (!control.cancelled && control.writingSince && std::chrono::steady_clock::now() - *control.writingSince >= stall)
        CancelLocked(control);
    return control.cancelled;
}

void RpcServer::NoticeCancelledLocked(const char* function) {
    GLIMMET_LOG(LOG_INFO, kUnit, function, "Server context has cancelled.");
    stopFlag_ = true;
    pendingStop_ = release_;
    stopCondition_.notify_one();
}

bool RpcServer::NoticeCancelled(uint64_t call) {
    std::lock_guard lock(lock_);
    if (callId_ == call && !stopFlag_) NoticeCancelledLocked(__func__);
    return serving_;
}

void RpcServer::ReplyVideoData(const uint8_t* data, uint64_t len, int32_t flags, int64_t pts) {
    std::lock_guard lock(lock_);
    if (context_ == nullptr) return;
    if (stopFlag_) {
        RPC_LOG(LOG_INFO, "Server has called stop.");
        return;
    }
    if (context_->IsCancelled()) {
        NoticeCancelledLocked(__func__);
        return;
    }
    ReplyMessage message;
    auto& payload = *message.mutable_payload();
    payload["data"].set_val_bytes(data, len);
    payload["len"].set_val_int(static_cast<int64_t>(len));
    payload["flags"].set_val_int(flags);
    payload["pts"].set_val_int(pts);
    {
        std::lock_guard calls(callLock_);
        control_->writingSince = std::chrono::steady_clock::now();
    }
    // Written under the lock, so the call's handler cannot return while its writer is in use.
    const bool written = writer_->Write(message);
    {
        std::lock_guard calls(callLock_);
        control_->writingSince.reset();
    }
    // The stream is closed: the client went away or the call was cancelled.
    if (!written) NoticeCancelledLocked(__func__);
}

grpc::Status RpcServer::GlimmetServiceImpl::onStart(grpc::ServerContext* context, const Empty*,
                                                     grpc::ServerWriter<ReplyMessage>* writer) {
    RPC_LOG(LOG_INFO, "Request to start glimmet, from %{public}s", context->peer().c_str());
    auto release = std::make_shared<screen_encoder::ReleaseSignal>();
    CallControl control;
    control.context = context;
    uint64_t call = 0;
    screen_encoder::NativeStartScreenCopy(
        release, [&] { call = server_.AttachCall(writer, release, &control); },
        [&] {
            // A stop (or a restart someone else waits for) waits for the encoder's
            // callback thread; when that thread waits in a write to a client that no
            // longer reads, cancelling the call frees it.
            if (release->Stopping()) server_.CancelStalledCall(control, kStalledWrite);
            // A call without buffers is checked here, not only when the next buffer comes.
            if (!context->IsCancelled()) return;
            if (!server_.NoticeCancelled(call)) screen_encoder::NativeStopScreenCopy(release.get());
        });
    // gRPC wants a handler whose call the server cancelled to end it as cancelled.
    return server_.DetachCall(call, control) ? grpc::Status::CANCELLED : grpc::Status::OK;
}

grpc::Status RpcServer::GlimmetServiceImpl::onEnd(grpc::ServerContext* context, const Empty*,
                                                   ReplyEndMessage* response) {
    RPC_LOG(LOG_INFO, "Request to stop from %{public}s", context->peer().c_str());
    response->set_result(screen_encoder::NativeStopScreenCopy());
    return grpc::Status::OK;
}

grpc::Status RpcServer::GlimmetServiceImpl::onRequestIDRFrame(grpc::ServerContext* context, const Empty*,
                                                               ReplyEndMessage* response) {
    RPC_LOG(LOG_INFO, "Request to refresh IDR frame from %{public}s", context->peer().c_str());
    response->set_result(screen_encoder::RequestIDRFrame());
    return grpc::Status::OK;
}

}  // namespace glimmet::rpc_server
