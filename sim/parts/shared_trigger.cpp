/*
 * Passes one trigger level to a set of AI models, reading the clock once per change so that they
 * all get the same instant. One mutex guards both the set and the level, so a joining model can't
 * miss a change.
 */
#include "parts/shared_trigger.h"

namespace dq4410::sim {

SharedTriggerLine& SharedTriggerLine::instance() {
    static SharedTriggerLine line;
    return line;
}

void SharedTriggerLine::join(AIModel* model) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_models.insert(model);
    model->setTriggerAt(m_level, AIModel::Clock::now());
}

void SharedTriggerLine::leave(AIModel* model) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_models.erase(model);
}

bool SharedTriggerLine::joined(const AIModel* model) const {
    std::lock_guard<std::mutex> g(m_mutex);
    // The set holds non-const pointers; the cast serves the lookup only.
    return m_models.count(const_cast<AIModel*>(model)) != 0;
}

void SharedTriggerLine::set(bool level) {
    std::lock_guard<std::mutex> g(m_mutex);
    const auto at = AIModel::Clock::now();  // one instant for every card on the line
    m_level = level;
    for (AIModel* m : m_models) m->setTriggerAt(level, at);
}

bool SharedTriggerLine::level() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_level;
}

}  // namespace dq4410::sim
