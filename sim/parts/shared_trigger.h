// One trigger line shared by the simulator's cards (`set N trigger=shared`),
// as one external trigger wired to several cards: a change of the line
// (`set N shared_trigger=0|1` on any card) reaches every card on it with the
// same instant, so their clocks open on the same edge and run scan for scan.
#pragma once

#include <mutex>
#include <set>

#include "parts/ai_model.h"

namespace dq4410::sim {

class SharedTriggerLine {
public:
    static SharedTriggerLine& instance();

    // The model follows the line from now on (and takes its level at once).
    void join(AIModel* model);
    void leave(AIModel* model);
    bool joined(const AIModel* model) const;
    void set(bool level);
    bool level() const;

private:
    mutable std::mutex m_mutex;  // taken before a model's own lock, never after it
    std::set<AIModel*> m_models;
    bool m_level = false;
};

}  // namespace dq4410::sim
