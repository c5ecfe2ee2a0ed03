// The Linux layer's choice of a source: the rule, and the question to the
// server that it stands on. No service is implemented here.
#include "source.h"

namespace linuxlayer {

SourceFacts SourceFacts::of(const pa_source_info& info) {
    return SourceFacts{info.name, info.monitor_of_sink != PA_INVALID_INDEX};
}

SourceChoice chooseSource(const SourceInfo& info) {
    if (!info.facts)
        return {.source = std::nullopt, .why = NoSource::unknown};
    if (info.facts->monitor && !info.asked.named)
        return {.source = std::nullopt, .why = NoSource::fallbackMonitor};
    return {.source = info.facts->name};
}

const char* recordFrom(const std::string& pinned, const SourceRequest& request) {
    if (!pinned.empty())
        return pinned.c_str();
    return request.named ? request.name.c_str() : nullptr;
}

bool SourceQuestion::ask(pa_context* context) {
    pa_operation* operation =
        pa_context_get_source_info_by_name(context, request_.name.c_str(), onInfo, this);
    if (operation == nullptr)
        return false;
    pa_operation_unref(operation);
    return true;
}

void SourceQuestion::lose() {
    answer.give(SourceInfo{.asked = request_, .facts = std::nullopt});
}

void SourceQuestion::onInfo(pa_context*, const pa_source_info* info, int, void* data) {
    auto* self = static_cast<SourceQuestion*>(data);
    if (info != nullptr) {
        self->facts_ = SourceFacts::of(*info);
        return; // the end of the list follows
    }
    // The end of the list, or an error such as no source of that name.
    self->answer.give(SourceInfo{.asked = self->request_, .facts = std::move(self->facts_)});
    if (self->answered)
        self->answered();
}

} // namespace linuxlayer
