// The plug-in's own service, addressed by the host as "@self": owns the one
// open MTP device, the connection record the host polls, and the busy flag that
// lets one device operation at a time own the device; hands every
// "hdc."-prefixed method to the device-tool manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/busy.h"
#include "base/model.h"
#include "base/progress.h"
#include "hdc/manager.h"
#include "mtp/mtp.h"
#include "mtp/names.h"
#include "wire.h"

namespace connector {

using Json = nlohmann::json;
using BusyFlag = busy::Flag;
using BusyGuard = busy::Guard;
// The owner of one open device; destroying it releases the device.
using Session = std::unique_ptr<mtp::DeviceIo>;

inline constexpr std::size_t kPageSize = 500;

// The current or last transfer job.
struct Job {
    std::uint64_t id = 0;
    std::string state;  // "running", "completed", "failed" or "cancelled"
    std::shared_ptr<progress::Progress> progress;
    std::optional<Json> result;
    std::optional<model::Fault> error;
};

class Connector final : public wire::Service {
  public:
    explicit Connector(std::shared_ptr<hdc::Manager> manager, mtp::Bus bus = mtp::native_bus());
    ~Connector() override;

    model::Result<Json> call(const std::string& method, const Json& params) override;
    void stop() override;
    // The connector's busy flag: whether a device operation, a transfer or a close owns the device.
    bool busy() const { return busy_->load(); }
    // The busy flag or the manager's: what the stop sequence waits for.
    bool working() const override { return busy() || manager_->busy(); }

    // Clears the connection record, then takes the session out of its slot.
    // Only a holder of the busy flag calls it.
    Session detach();

  private:
    model::Result<Json> call_exclusive(const std::string& method, const Json& params);
    model::Result<Json> info();
    model::Result<Json> monitor();
    model::Result<Json> disconnect(BusyGuard guard);
    model::Result<Json> devices();
    model::Result<Json> connect(const Json& params);
    model::Result<Json> list(const Json& params);
    model::Result<Json> mkdir(const Json& params);
    model::Result<Json> transfer_status();
    model::Result<Json> cancel_transfer(const Json& params);
    // Starts the job's worker, which takes the guard along.
    model::Result<Json> start(model::Transfer transfer, BusyGuard guard);
    void work(std::uint64_t id, std::shared_ptr<progress::Progress> progress,
              model::Transfer transfer, BusyGuard guard);
    Json connection() const;
    // Whether the device leaves the bus within a short while.
    bool left_the_bus(const model::DeviceInfo& device);
    // Closes the session on a short-lived thread that ends the guard afterwards.
    void close_in_background(Session session, BusyGuard guard);

    std::shared_ptr<hdc::Manager> manager_;
    mtp::Bus bus_;
    std::shared_ptr<BusyFlag> busy_ = std::make_shared<BusyFlag>(false);
    std::atomic<std::uint64_t> next_id_{1};  // connect generations and job ids
    std::atomic<bool> stopping_{false};      // set once by stop, never cleared

    // Lock order: `connection_lock_` before `job_lock_`; `job_lock_` or `session_lock_`
    // before a progress record's meter. `connection_lock_` and `session_lock_` are never
    // held together, nor are `job_lock_` and `session_lock_`.
    std::mutex session_lock_;
    Session session_;
    mutable std::mutex connection_lock_;
    Json connection_;  // the last connect's record while connected, else null
    std::mutex job_lock_;
    std::optional<Job> job_;

    // The latest background close and the latest job's worker. Each holds the busy flag
    // until its last step, so the one before has ended when a new one starts: it is
    // joined then, and at the end.
    std::mutex threads_lock_;
    std::thread closer_;
    std::thread worker_;
};

}  // namespace connector
