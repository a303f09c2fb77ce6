/*
 * Names inbox items for messages and delivers decided answers by moving each value into its result
 * queue, either all at once or only those that wake through a Waker.
 */
#include "worker/messages.h"

namespace zolt::worker {

// There is no catch-all lambda, so a new WorkerItem alternative fails to compile until it is named
// here.
const char* ItemTypeName(const WorkerItem& item) {
  return std::visit(overloaded{
                        [](const std::monostate&) { return "<nil>"; },
                        [](const AddMetricReq&) { return "worker.AddMetricReq"; },
                        [](const GetMetricReq&) { return "worker.GetMetricReq"; },
                        [](const DeleteMetricReq&) { return "worker.DeleteMetricReq"; },
                        [](const AppendMeasuresReq&) { return "worker.AppendMeasuresReq"; },
                        [](const DeleteMeasuresReq&) { return "worker.DeleteMeasuresReq"; },
                        [](const FullScanReq&) { return "worker.FullScanReq"; },
                        [](const RangeScanReq&) { return "worker.RangeScanReq"; },
                        [](const ListCurrentValuesReq&) { return "worker.ListCurrentValuesReq"; },
                        [](const storage::Changes&) { return "storage.Changes"; },
                        [](const ScanDone&) { return "worker.ScanDone"; },
                        [](const ListMetricsReq&) { return "worker.ListMetricsReq"; },
                    },
                    item);
}

void Replies::SendWaking() {
  // Compacts in place: if only B of A, B, C wakes, C moves to slot 1 and the resize to 2 drops the
  // leftover slot.
  size_t kept = 0;
  for (AnyReply& r : list) {
    const bool wakes = std::visit([](auto& x) { return x.Ch->WakesWaker(); }, r);
    if (wakes) {
      std::visit([](auto& x) { x.Ch->Send(std::move(x.Value)); }, r);
      continue;
    }
    // Until the first answer is sent both are the same element, and a self-move could lose its
    // contents.
    if (&list[kept] != &r) list[kept] = std::move(r);
    ++kept;
  }
  list.resize(kept);
}

void Replies::SendAll() {
  for (AnyReply& r : list) std::visit([](auto& x) { x.Ch->Send(std::move(x.Value)); }, r);
  list.clear();
}

}  // namespace zolt::worker
