#include "support/run_context.h"

namespace QV_context {

constinit thread_local Context* current_context = nullptr;

Context::Context() = default;

// The records go in reverse order of their members: the engine's before the
// readers and the output directory they use.
Context::~Context() = default;

void Context::begin_run() {
    RecordOps<LOGGER_record>::begin_run(records.logger);
    RecordOps<OUTDIR_record>::begin_run(records.outdir);
    RecordOps<FNFILTER_record>::begin_run(records.fnfilter);
    RecordOps<WRITTEN_record>::begin_run(records.written);
    RecordOps<FFGET_record>::begin_run(records.ffget);
    RecordOps<BS_record>::begin_run(records.bs);
    RecordOps<MDECODE_record>::begin_run(records.mdecode);
    RecordOps<MIMEH_record>::begin_run(records.mimeh);
    RecordOps<UUENCODE_record>::begin_run(records.uu);
    RecordOps<TNEF_record>::begin_run(records.tnef);
    RecordOps<MIME_record>::begin_run(records.mime);
    RecordOps<MANIFEST_record>::begin_run(records.manifest);
}

Context& thread_default() {
    // Code that runs no Scope (the engine's entry points called directly,
    // the unit tests) uses the thread's own context, made on first use.
    thread_local Context context;
    return context;
}

Scope::Scope(Context& context) : previous_(current_context) {
    current_context = &context;
}

Scope::~Scope() {
    current_context = previous_;
}

} // namespace QV_context
