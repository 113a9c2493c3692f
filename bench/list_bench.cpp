// Paging through a folder of 10,000 entries through the connector, against an
// in-memory phone: the time of each page of 500, of all pages, and of the
// first page after connecting; the phone's own listing is timed alone too, so
// the connector's share can be read off.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "connector.h"
#include "fake_phone.h"

namespace {

using Clock = std::chrono::steady_clock;
using connector::Json;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr int kEntries = 10000;
constexpr int kRounds = 5;

}  // namespace

int main() {
    auto phone = std::make_shared<fake_phone::Phone>();
    for (int i = 0; i < kEntries; ++i)
        phone->add(model::kRootFolder, (i % 3 ? "Photo " : "photo ") + std::to_string(kEntries - i) + ".jpg",
                   i % 10 == 0);
    connector::Connector connector(std::make_shared<hdc::Manager>(), fake_phone::bus(phone));

    auto start = Clock::now();
    if (!connector.call("connect", {{"id", phone->usb.id}})) return 1;
    auto first = connector.call("list", Json::array({65537, model::kRootFolder, 0}));
    if (!first) return 1;
    double first_page = ms_since(start);

    // The phone's listing alone, which each page repeats.
    auto device = fake_phone::bus(phone).open(phone->usb);
    std::vector<double> device_ms;
    for (int round = 0; round < kRounds; ++round) {
        auto t = Clock::now();
        (void)(*device)->list(65537, model::kRootFolder);
        device_ms.push_back(ms_since(t));
    }
    std::sort(device_ms.begin(), device_ms.end());
    double device_listing = device_ms[kRounds / 2];

    std::vector<double> page_ms, all_ms;
    for (int round = 0; round < kRounds; ++round) {
        auto all = Clock::now();
        for (std::uint64_t offset = 0; offset < kEntries; offset += connector::kPageSize) {
            auto t = Clock::now();
            auto page = connector.call("list", Json::array({65537, model::kRootFolder, offset}));
            page_ms.push_back(ms_since(t));
            if (!page || (*page)["entries"].size() != connector::kPageSize) return 1;
        }
        all_ms.push_back(ms_since(all));
    }
    std::sort(page_ms.begin(), page_ms.end());
    std::sort(all_ms.begin(), all_ms.end());
    double page_median = page_ms[page_ms.size() / 2], page_worst = page_ms.back();

    std::printf("folder of %d entries, pages of %zu, %d rounds\n", kEntries, connector::kPageSize, kRounds);
    std::printf("connect + first page         %8.2f ms\n", first_page);
    std::printf("page (median / worst)        %8.2f / %.2f ms\n", page_median, page_worst);
    std::printf("all 20 pages (median)        %8.2f ms\n", all_ms[kRounds / 2]);
    std::printf("phone's own listing (median) %8.2f ms\n", device_listing);
    std::printf("connector's own time a page  %8.2f ms (worst page less the phone's listing; goal < 20 ms)\n",
                page_worst - device_listing);
}
