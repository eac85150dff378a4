// Temporary: record operations of the modules whose state has not yet moved
// into the context. Their slots are never filled, so nothing is destroyed.
#include "support/run_context.h"

#define QV_CONTEXT_UNUSED(T)                                                                       \
    template <> void QV_context::RecordOps<T>::destroy(T*) noexcept {}                             \
    template <> void QV_context::RecordOps<T>::begin_run(Slot<T>&) {}
QV_CONTEXT_UNUSED(BS_record)
QV_CONTEXT_UNUSED(MIMEH_record)
QV_CONTEXT_UNUSED(UUENCODE_record)
QV_CONTEXT_UNUSED(TNEF_record)
QV_CONTEXT_UNUSED(MIME_record)
QV_CONTEXT_UNUSED(MANIFEST_record)
