#pragma once

// Which lock guards what, in a form clang's thread-safety analysis checks at
// compile time (-Wthread-safety, on with VANTREL_THREAD_SAFETY); other
// compilers see nothing. Attribute names cannot be constants: these are the
// conventional macros.
#if defined(__clang__)
#define VANTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VANTREL_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(x) VANTREL_THREAD_ANNOTATION(capability(x))
// A type whose objects hold or let go of a lock for their lifetime.
#define SCOPED_CAPABILITY VANTREL_THREAD_ANNOTATION(scoped_lockable)
// Data read or written only with the lock held.
#define GUARDED_BY(x) VANTREL_THREAD_ANNOTATION(guarded_by(x))
// What a pointer points at is read or written only with the lock held.
#define PT_GUARDED_BY(x) VANTREL_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller holds these locks, and still does on return.
#define REQUIRES(...) VANTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// Takes these locks (none named: the object itself) and returns holding them.
#define ACQUIRE(...) VANTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// Lets go of these locks, which the caller holds.
#define RELEASE(...) VANTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// Takes the locks when it returns the given value.
#define TRY_ACQUIRE(...) VANTREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold these locks: the function takes them itself.
#define EXCLUDES(...) VANTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Returns a reference to this lock.
#define RETURN_CAPABILITY(x) VANTREL_THREAD_ANNOTATION(lock_returned(x))
// The analysis skips this function; each use says why.
#define NO_THREAD_SAFETY_ANALYSIS VANTREL_THREAD_ANNOTATION(no_thread_safety_analysis)
