// Clang's thread-safety attributes under short names: state names the mutex that guards it
// (GUARDED_BY), functions name the locks they need or must not hold (REQUIRES, EXCLUDES),
// and -Wthread-safety checks every access in the clang build. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define VEK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VEK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VEK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VEK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VEK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VEK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VEK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VEK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VEK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VEK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VEK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VEK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VEK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VEK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VEK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VEK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VEK_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VEK_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VEK_THREAD_ANNOTATION(no_thread_safety_analysis)
