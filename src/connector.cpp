#include "connector.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/record.h"
#include "base/text.h"
#include "mtp/file_transfer.h"

namespace connector {

namespace {

model::Fault stopping_fault() {
    return model::Fault::make("device.stopping", "连接正在关闭。");
}

model::Fault invalid_params() {
    return model::Fault::make("request.invalid_params", "参数格式无效，请重新打开插件后重试。");
}

template <typename T>
std::unexpected<model::Fault> fail(const record::Read<T>&) {
    return std::unexpected(invalid_params());
}

struct Folder {
    std::uint32_t storage, parent;
    std::uint64_t offset;
};

struct NewFolder {
    std::uint32_t storage, parent;
    std::string name;
};

// Records read strictly; an array of the values in member order is accepted too.

// A record of one member, `id`, read by `read` ("connect", "cancelTransfer").
template <typename Reader>
auto read_id(const Json& params, Reader read)
    -> model::Result<typename decltype(read(params))::value_type> {
    auto members = record::members(params, {"id"}, record::Shape::object_or_array);
    if (!members) return fail(members);
    auto id = read(*(*members)[0]);
    if (!id) return fail(id);
    return *id;
}

model::Result<Folder> read_folder(const Json& params) {
    auto members =
        record::members(params, {"storage", "parent", "offset"}, record::Shape::object_or_array);
    if (!members) return fail(members);
    auto storage = record::u32(*(*members)[0]);
    auto parent = record::u32(*(*members)[1]);
    auto offset = record::u64(*(*members)[2]);
    if (!storage || !parent || !offset) return std::unexpected(invalid_params());
    return Folder{*storage, *parent, *offset};
}

model::Result<NewFolder> read_new_folder(const Json& params) {
    auto members =
        record::members(params, {"storage", "parent", "name"}, record::Shape::object_or_array);
    if (!members) return fail(members);
    auto storage = record::u32(*(*members)[0]);
    auto parent = record::u32(*(*members)[1]);
    auto name = record::string(*(*members)[2]);
    if (!storage || !parent || !name) return std::unexpected(invalid_params());
    return NewFolder{*storage, *parent, std::move(*name)};
}

// Joins a thread of the connector's that has ended or is about to.
void join(std::thread& thread) {
    if (thread.joinable()) thread.join();
}

Json monitor_result(Json connection, bool busy) {
    return Json{{"connection", std::move(connection)}, {"devices", Json::array()}, {"busy", busy}};
}

}  // namespace

Connector::Connector(std::shared_ptr<hdc::Manager> manager, mtp::Bus bus)
    : manager_(std::move(manager)), bus_(std::move(bus)) {}

Connector::~Connector() {
    std::lock_guard guard(threads_lock_);
    join(closer_);
    join(worker_);
}

model::Result<Json> Connector::call(const std::string& method, const Json& params) {
    constexpr std::string_view kManagerPrefix = "hdc.";
    if (method.starts_with(kManagerPrefix)) {
        if (stopping_.load()) return std::unexpected(stopping_fault());
        return manager_->call(method.substr(kManagerPrefix.size()), params);
    }
    if (method == "transferStatus") return transfer_status();
    if (method == "cancelTransfer") return cancel_transfer(params);
    if (method == "info") return info();
    if (method == "monitor") return monitor();
    return call_exclusive(method, params);
}

model::Result<Json> Connector::call_exclusive(const std::string& method, const Json& params) {
    if (stopping_.load()) return std::unexpected(stopping_fault());
    auto guard = BusyGuard::take(busy_);
    if (!guard)
        return std::unexpected(
            model::Fault::make("device.busy", "设备正在处理上一项操作，请稍候。"));
    if (method == "disconnect") return disconnect(std::move(*guard));
    if (method == "transfer") {
        auto transfer = model::transfer_from_json(params);
        if (!transfer) return std::unexpected(invalid_params());
        return start(std::move(*transfer), std::move(*guard));
    }

    model::Result<Json> result = std::unexpected(
        model::Fault::make("service.method_not_found", "未知的 Tamsel Connector 操作。"));
    if (method == "devices")
        result = devices();
    else if (method == "connect")
        result = connect(params);
    else if (method == "list")
        result = list(params);
    else if (method == "mkdir")
        result = mkdir(params);
    // A device that failed at the MTP level is closed before the answer leaves.
    if (!result && result.error().code.starts_with("mtp.")) detach().reset();
    return result;
}

Json Connector::connection() const {
    std::lock_guard guard(connection_lock_);
    return connection_;
}

Session Connector::detach() {
    {
        std::lock_guard guard(connection_lock_);
        connection_ = nullptr;
    }
    std::lock_guard guard(session_lock_);
    return std::move(session_);
}

model::Result<Json> Connector::info() {
    return Json{{"curioId", "dev.brindle.tamsel-connector"},
                {"version", "0.5.2"},
                {"pid", ::getpid()},
                {"transport", "mtp"},
                {"libmtp", mtp::version()},
                {"connection", connection()},
                {"busy", busy()}};
}

model::Result<Json> Connector::monitor() {
    Json snapshot = connection();
    if (!snapshot.is_null()) {
        auto device = model::DeviceInfo::from_json(snapshot.value("device", Json()));
        if (!device)
            return std::unexpected(
                model::Fault::make("device.invalid_state", "连接信息无效，请重新连接。"));
        auto present = bus_.present(*device);
        if (!present) return std::unexpected(present.error());
        if (!*present) {
            std::lock_guard guard(connection_lock_);
            // A connect in between makes the record differ: it is then left alone.
            if (connection_ == snapshot) {
                connection_ = nullptr;
                std::lock_guard job_guard(job_lock_);
                if (job_ && job_->state == "running") {
                    job_->progress->disconnected.store(true);
                    job_->progress->cancel.store(true);
                }
            }
        }
    }
    // The flag is read once: a transfer or close that ends between two reads would
    // otherwise answer no connection, no devices and not busy, as if no phone were there.
    {
        Json now = connection();
        const bool held = busy();
        if (!now.is_null() || held) return monitor_result(std::move(now), held);
    }
    if (stopping_.load()) return std::unexpected(stopping_fault());
    auto guard = BusyGuard::take(busy_);
    if (!guard) return monitor_result(connection(), true);
    if (Json current = connection(); !current.is_null())
        return monitor_result(std::move(current), false);
    if (Session unplugged = detach()) {
        close_in_background(std::move(unplugged), std::move(*guard));
        return monitor_result(nullptr, true);
    }
    auto scanned = bus_.scan();
    if (!scanned) return std::unexpected(scanned.error());
    return Json{{"connection", nullptr}, {"devices", model::to_json(*scanned)}, {"busy", false}};
}

model::Result<Json> Connector::disconnect(BusyGuard guard) {
    Session session = detach();
    {
        std::lock_guard job_guard(job_lock_);
        job_.reset();
    }
    if (!session) return Json{{"disconnected", true}, {"busy", false}};
    close_in_background(std::move(session), std::move(guard));
    return Json{{"disconnected", true}, {"busy", true}};
}

model::Result<Json> Connector::devices() {
    auto scanned = bus_.scan();
    if (!scanned) return std::unexpected(scanned.error());
    return Json{{"devices", model::to_json(*scanned)}};
}

model::Result<Json> Connector::connect(const Json& params) {
    auto id = read_id(params, record::string);
    if (!id) return std::unexpected(id.error());
    detach().reset();  // the old device is closed before the new one is opened
    auto scanned = bus_.scan();
    if (!scanned) return std::unexpected(scanned.error());
    const model::DeviceInfo* found = model::find_device(*scanned, *id);
    if (!found)
        return std::unexpected(model::Fault::make("device.not_found", "设备已断开，请重新扫描。"));
    model::DeviceInfo device = *found;
    auto opened = bus_.open(device);
    if (!opened) return std::unexpected(opened.error());
    Session session = std::move(*opened);
    auto storages = session->storages();
    if (!storages) return std::unexpected(storages.error());
    if (storages->empty())
        return std::unexpected(model::Fault::make(
            "mtp.storage_unavailable", "手机尚未开放存储。请解锁手机并选择“传输文件”。"));

    Json storage_list = Json::array();
    for (const auto& storage : *storages) storage_list.push_back(storage.to_json());
    Json record{{"device", device.to_json()},
                {"storages", std::move(storage_list)},
                {"generation", next_id_.fetch_add(1)}};
    {
        std::lock_guard guard(session_lock_);
        session_ = std::move(session);
    }
    std::lock_guard guard(connection_lock_);
    connection_ = record;
    return record;
}

model::Result<Json> Connector::list(const Json& params) {
    std::lock_guard guard(session_lock_);
    if (!session_)
        return std::unexpected(model::Fault::make("device.disconnected", "请先连接设备。"));
    auto folder = read_folder(params);
    if (!folder) return std::unexpected(folder.error());
    if (auto ok = parent_exists(*session_, folder->storage, folder->parent); !ok)
        return std::unexpected(ok.error());
    auto entries = session_->list(folder->storage, folder->parent);
    if (!entries) return std::unexpected(entries.error());
    sort_entries(*entries);
    Json page = Json::array();
    const std::size_t total = entries->size();
    if (folder->offset < total) {
        const std::size_t end = std::min<std::size_t>(total, folder->offset + kPageSize);
        for (std::size_t i = folder->offset; i < end; ++i) page.push_back((*entries)[i].to_json());
    }
    return Json{{"entries", std::move(page)}, {"total", total}, {"offset", folder->offset}};
}

model::Result<Json> Connector::mkdir(const Json& params) {
    std::lock_guard guard(session_lock_);
    if (!session_)
        return std::unexpected(model::Fault::make("device.disconnected", "请先连接设备。"));
    auto folder = read_new_folder(params);
    if (!folder) return std::unexpected(folder.error());
    if (auto ok = valid_name(folder->name); !ok) return std::unexpected(ok.error());
    if (auto ok = parent_exists(*session_, folder->storage, folder->parent); !ok)
        return std::unexpected(ok.error());
    if (auto ok = available_name(*session_, folder->storage, folder->parent, folder->name); !ok)
        return std::unexpected(ok.error());
    auto id = session_->mkdir(folder->name, folder->storage, folder->parent);
    if (!id) return std::unexpected(id.error());
    return Json{{"id", *id}};
}

model::Result<Json> Connector::start(model::Transfer transfer, BusyGuard guard) {
    {
        std::lock_guard session_guard(session_lock_);
        if (!session_)
            return std::unexpected(model::Fault::make("device.disconnected", "请先连接设备。"));
    }
    std::uint64_t id = next_id_.fetch_add(1);
    auto progress = std::make_shared<progress::Progress>();
    {
        std::lock_guard job_guard(job_lock_);
        job_ = Job{id, "running", progress, std::nullopt, std::nullopt};
    }
    std::lock_guard lock(threads_lock_);
    join(worker_);
    try {
        worker_ = std::thread(&Connector::work, this, id, progress, std::move(transfer),
                              std::move(guard));
    } catch (const std::system_error& e) {
        // No thread to be had: the job never ran.
        std::lock_guard job_guard(job_lock_);
        job_.reset();
        return std::unexpected(model::Fault::io(e.code().value()));
    }
    return Json{{"id", id}};
}

void Connector::work(std::uint64_t id, std::shared_ptr<progress::Progress> progress,
                     model::Transfer transfer, BusyGuard guard) {
    if (stopping_.load()) progress->cancel.store(true);
    // Null when "monitor" has seen the device go already.
    Json record = connection();
    auto connected =
        model::DeviceInfo::from_json(record.is_object() ? record.value("device", Json()) : Json());
    model::Result<Json> outcome = [&]() -> model::Result<Json> {
        std::lock_guard session_guard(session_lock_);
        if (!session_)
            return std::unexpected(model::Fault::make("device.disconnected", "请先连接设备。"));
        return file_transfer::run(*session_, transfer, *progress);
    }();
    progress->freeze();
    // libmtp may fail a transfer moments before the bus reports the unplug that caused it.
    // It is then treated as an unplug seen by "monitor".
    if (!outcome && outcome.error().code.starts_with("mtp.") && connected &&
        left_the_bus(*connected)) {
        progress->disconnected.store(true);
        progress->cancel.store(true);
    }
    if (progress->disconnected.load() && !outcome)
        outcome = std::unexpected(model::Fault::make("device.disconnected",
                                                     "设备已断开，传输未完成。请重新连接后重试。"));
    if (progress->cancel.load() || stopping_.load() ||
        (!outcome && outcome.error().code.starts_with("mtp.")))
        detach().reset();
    guard.end();

    std::lock_guard job_guard(job_lock_);
    if (!job_ || job_->id != id) return;  // a disconnect or a new transfer came in meanwhile
    if (outcome) {
        job_->state = "completed";
        job_->result = std::move(*outcome);
    } else {
        job_->state = outcome.error().code == "transfer.cancelled" ? "cancelled" : "failed";
        job_->error = std::move(outcome.error());
    }
}

bool Connector::left_the_bus(const model::DeviceInfo& device) {
    constexpr auto kSettle = std::chrono::seconds(2);
    constexpr auto kStep = std::chrono::milliseconds(100);
    for (auto deadline = std::chrono::steady_clock::now() + kSettle;;) {
        auto present = bus_.present(device);
        if (present && !*present) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kStep);
    }
}

model::Result<Json> Connector::transfer_status() {
    std::lock_guard job_guard(job_lock_);
    if (!job_) return Json(nullptr);
    const auto& progress = *job_->progress;
    return Json{{"id", job_->id},
                {"state", job_->state},
                {"sent", progress.sent.load()},
                {"total", progress.total.load()},
                {"cancelling", progress.cancel.load()},
                {"statistics", job_->progress->statistics().to_json()},
                {"result", job_->result ? *job_->result : Json(nullptr)},
                {"error", job_->error ? job_->error->to_json() : Json(nullptr)}};
}

model::Result<Json> Connector::cancel_transfer(const Json& params) {
    auto id = read_id(params, record::u64);
    if (!id) return std::unexpected(id.error());
    std::lock_guard job_guard(job_lock_);
    if (!job_ || job_->id != *id)
        return std::unexpected(model::Fault::make("transfer.not_found", "该传输已不存在。"));
    bool running = job_->state == "running";
    if (running) job_->progress->cancel.store(true);
    return Json{{"requested", running}};
}

void Connector::close_in_background(Session session, BusyGuard guard) {
    std::lock_guard lock(threads_lock_);
    join(closer_);
    auto close = [](Session session, [[maybe_unused]] BusyGuard guard) {
        session.reset();
        // The guard ends last, so the flag stays set until the device is released.
    };
    try {
        closer_ = std::thread(close, std::move(session), std::move(guard));
    } catch (const std::system_error&) {
        close(std::move(session), std::move(guard));
    }
}

void Connector::stop() {
    manager_->stop();
    stopping_.store(true);
    {
        std::lock_guard job_guard(job_lock_);
        if (job_) job_->progress->cancel.store(true);
    }
    // Whoever holds the flag closes the device: a job at its end, an operation not at all.
    if (auto guard = BusyGuard::take(busy_)) detach().reset();
}

}  // namespace connector
