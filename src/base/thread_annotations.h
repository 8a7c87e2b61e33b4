// Clang's thread-safety attributes. Under clang with -Wthread-safety a
// member read or written without the lock its declaration names is a
// compile error; other compilers see nothing.
#pragma once

#if defined(__clang__)
#define ZRN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZRN_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (zrn::Mutex).
#define CAPABILITY(x) ZRN_THREAD_ANNOTATION(capability(x))
// A type whose constructor acquires and destructor releases (zrn::MutexLock).
#define SCOPED_CAPABILITY ZRN_THREAD_ANNOTATION(scoped_lockable)
// The member is read and written only with the lock held.
#define GUARDED_BY(x) ZRN_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) ZRN_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller holds the lock(s).
#define REQUIRES(...) ZRN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZRN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes the lock(s) and returns holding them.
#define ACQUIRE(...) ZRN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZRN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function releases the lock(s) that the caller held.
#define RELEASE(...) ZRN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZRN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ZRN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The caller must not hold the lock(s): the function takes them itself.
#define EXCLUDES(...) ZRN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns a reference to the lock named.
#define RETURN_CAPABILITY(x) ZRN_THREAD_ANNOTATION(lock_returned(x))
// The analysis cannot follow this function (it hands a lock to a library
// that releases and takes it again); its body is not checked.
#define NO_THREAD_SAFETY_ANALYSIS ZRN_THREAD_ANNOTATION(no_thread_safety_analysis)
