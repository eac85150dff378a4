/*
 * Passes each report about an output file on to the listener held in the current context's record.
 * The listener is looked up anew for every report, so replacing it takes effect from the next call
 * on.
 */
#include "support/written_files.h"

#include "support/run_context.h"

struct WRITTEN_settings {
    const WRITTEN_listener* listener = nullptr;
};
struct WRITTEN_state {};
struct WRITTEN_record : WRITTEN_settings, WRITTEN_state {};
QV_CONTEXT_RECORD(WRITTEN_record, WRITTEN_settings)

namespace {

const WRITTEN_listener* listener() {
    return QV_context::record(&QV_context::Records::written).listener;
}

} // namespace

void WRITTEN_set_listener(const WRITTEN_listener* listener) {
    QV_context::record(&QV_context::Records::written).listener = listener;
}

void WRITTEN_created(int fd, const char* name, WRITTEN_found how) {
    if (const WRITTEN_listener* l = listener()) {
        l->created(fd, name, how);
    }
}

void WRITTEN_wrote(int fd, const void* data, std::size_t n) {
    if (const WRITTEN_listener* l = listener()) {
        l->wrote(fd, data, n);
    }
}

void WRITTEN_closed(int fd) {
    if (const WRITTEN_listener* l = listener()) {
        l->closed(fd);
    }
}

void WRITTEN_declared(int fd, const char* name) {
    if (const WRITTEN_listener* l = listener()) {
        // A listener may leave declared and failed null to ignore them. The other three callbacks
        // are called without such a test, so a listener must fill them in.
        if (l->declared != nullptr) {
            l->declared(fd, name);
        }
    }
}

void WRITTEN_failed(int fd, int error) {
    if (const WRITTEN_listener* l = listener()) {
        if (l->failed != nullptr) {
            l->failed(fd, error);
        }
    }
}
