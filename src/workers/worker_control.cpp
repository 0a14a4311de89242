/*
 * `lock` guards the slot's current request together with the running flag, while `work` is held
 * for one job or row at a time, so setting a stop never has to wait for a print to finish.
 */
#include "workers/worker_control.hpp"

namespace vakri {

std::optional<StopRequest> claim_worker_start(StopSlot& slot, std::atomic<bool>& running)
{
    std::lock_guard lock(slot.lock);
    if (running.exchange(true))
        return std::nullopt;
    // The older request keeps its value: the loop holding it still ends at its next look.
    slot.current = make_stop_request();
    return slot.current;
}

void request_worker_stop(StopSlot& slot, std::atomic<bool>& running)
{
    std::lock_guard lock(slot.lock);
    slot.current->store(true);
    running.store(false);
}

void end_own_loop(StopSlot& slot, std::atomic<bool>& running, const StopRequest& own)
{
    own->store(true);
    std::lock_guard lock(slot.lock);
    // Compares which request it is, not its value, as a newer request may be set too.
    if (slot.current == own)
        running.exchange(false);
}

std::unique_lock<std::mutex> take_work_turn(StopSlot& slot, const StopRequest& own)
{
    std::unique_lock turn(slot.work);
    if (own->load())
        turn.unlock();
    return turn;
}

void wait_for_older_loops(StopSlot& slot)
{
    std::lock_guard turn(slot.work);
}

} // namespace vakri
