// One context per run: every module's record lives in a context, never in a
// file-scope object, so two contexts share nothing that changes.
//
// Each record is defined in its module's .cpp and reached only through that
// module's functions, which find it in the calling thread's current context
// (the one a Scope put in place, else the thread's own default context). A
// record is made on first use. It is two parts: the settings (what the
// options set, unchanged while a run goes) and the run state (what a run
// builds up: stacks, switches, counters, open files). begin_run makes every
// record's run state afresh and keeps its settings, so one context serves
// run after run as a new context would.
#pragma once

#include <memory>
#include <utility>

struct OUTDIR_record;
struct FNFILTER_record;
struct FFGET_record;
struct BS_record;
struct MDECODE_record;
struct MIMEH_record;
struct UUENCODE_record;
struct TNEF_record;
struct MIME_record;
struct MANIFEST_record;
struct WRITTEN_record;
struct LOGGER_record;

namespace QV_context {

// What a context does with a record; defined by the record's module.
template <class T> struct RecordOps {
    static void destroy(T* record) noexcept;
    // Replaces the record with a fresh one that keeps its settings.
    static void begin_run(std::unique_ptr<T, RecordOps<T>>& slot);
    void operator()(T* record) const noexcept { destroy(record); }
};
template <class T> using Slot = std::unique_ptr<T, RecordOps<T>>;

// Each module defines its record's operations (QV_CONTEXT_RECORD below).
#define QV_CONTEXT_DECLARE(T)                                                                      \
    template <> void RecordOps<T>::destroy(T* record) noexcept;                                    \
    template <> void RecordOps<T>::begin_run(Slot<T>& slot);
QV_CONTEXT_DECLARE(OUTDIR_record)
QV_CONTEXT_DECLARE(FNFILTER_record)
QV_CONTEXT_DECLARE(FFGET_record)
QV_CONTEXT_DECLARE(BS_record)
QV_CONTEXT_DECLARE(MDECODE_record)
QV_CONTEXT_DECLARE(MIMEH_record)
QV_CONTEXT_DECLARE(UUENCODE_record)
QV_CONTEXT_DECLARE(TNEF_record)
QV_CONTEXT_DECLARE(MIME_record)
QV_CONTEXT_DECLARE(MANIFEST_record)
QV_CONTEXT_DECLARE(WRITTEN_record)
QV_CONTEXT_DECLARE(LOGGER_record)
#undef QV_CONTEXT_DECLARE

struct Records {
    Slot<LOGGER_record> logger;
    Slot<OUTDIR_record> outdir;
    Slot<FNFILTER_record> fnfilter;
    Slot<WRITTEN_record> written;
    Slot<FFGET_record> ffget;
    Slot<BS_record> bs;
    Slot<MDECODE_record> mdecode;
    Slot<MIMEH_record> mimeh;
    Slot<UUENCODE_record> uu;
    Slot<TNEF_record> tnef;
    Slot<MIME_record> mime;
    Slot<MANIFEST_record> manifest;
};

class Context {
  public:
    Context();
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Every record's run state made afresh; the settings stay.
    void begin_run();

    Records records;
};

// The innermost Scope's context on the calling thread, else null.
extern constinit thread_local Context* current_context;
// The thread's own context, made on first use.
Context& thread_default();

// The calling thread's current context. Inline: every record access asks for
// it, and most find the Scope's at once.
inline Context& current() {
    Context* context = current_context;
    return context != nullptr ? *context : thread_default();
}

// Makes a context the calling thread's current one for the scope's life.
class Scope {
  public:
    explicit Scope(Context& context);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  private:
    Context* previous_;
};

// The record of type T in the current context, made on first use. Used in
// the record's own module, where T is complete.
template <class T> T& record(Slot<T> Records::*member) {
    Slot<T>& slot = current().records.*member;
    if (!slot) {
        slot = Slot<T>(std::make_unique<T>().release());
    }
    return *slot;
}

// The usual RecordOps of a record type T that derives from its settings
// part S and its run part: a fresh T, given the settings of the old one
// (moved: a setting may own a file).
template <class T, class S> void renew_keeping_settings(Slot<T>& slot) {
    if (!slot) {
        return;
    }
    auto fresh = std::make_unique<T>();
    static_cast<S&>(*fresh) = std::move(static_cast<S&>(*slot));
    slot = Slot<T>(fresh.release());
}

} // namespace QV_context

// Defines RecordOps for the record type T with settings part S, in T's module.
#define QV_CONTEXT_RECORD(T, S)                                                                    \
    template <> void QV_context::RecordOps<T>::destroy(T* record) noexcept {                       \
        std::default_delete<T>{}(record);                                                          \
    }                                                                                              \
    template <> void QV_context::RecordOps<T>::begin_run(Slot<T>& slot) {                          \
        QV_context::renew_keeping_settings<T, S>(slot);                                            \
    }
