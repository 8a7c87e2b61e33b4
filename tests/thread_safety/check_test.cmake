# Compiles small uses of base/mutex.h with clang's thread-safety analysis
# and checks that it accepts those that hold their locks and refuses the
# others, naming the variable or function and the lock.
#
#   cmake -DZRN_CLANGXX=<clang++> -DZRN_SOURCE_ROOT=<src> -DZRN_WORK=<scratch folder>
#         -P check_test.cmake
cmake_minimum_required(VERSION 3.25)

# name | body of S::f(), @ for ; | expected: ok, or the message part
set(cases
  "write under the lock|zrn::MutexLock lock(mu)@ ++x@|ok"
  "write without the lock|++x@|writing variable 'x' requires holding mutex 'mu' exclusively"
  "read without the lock|int y = x@ (void)y@|reading variable 'x' requires holding mutex 'mu'"
  "read after the scope|{ zrn::MutexLock lock(mu)@ } int y = x@ (void)y@|reading variable 'x' requires holding mutex 'mu'"
  "caller holds the lock|zrn::MutexLock lock(mu)@ bump()@|ok"
  "caller lacks the lock|bump()@|calling function 'bump' requires holding mutex 'mu' exclusively"
  "annotated predicate|zrn::MutexLock lock(mu)@ cv.wait(lock, [&]() REQUIRES(mu) { return x > 0@ })@|ok"
  "predicate without annotation|zrn::MutexLock lock(mu)@ cv.wait(lock, [&] { return x > 0@ })@|reading variable 'x' requires holding mutex 'mu'"
  "reader reads|zrn::ReaderLock lock(rw)@ int y = z@ (void)y@|ok"
  "reader writes|zrn::ReaderLock lock(rw)@ ++z@|writing variable 'z' requires holding shared mutex 'rw' exclusively"
  "writer writes|zrn::WriterLock lock(rw)@ ++z@|ok"
)

set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 body)
  list(GET fields 2 expected)
  string(ASCII 59 semicolon)
  string(REPLACE "@" "${semicolon}" body "${body}")
  set(source ${ZRN_WORK}/case.cpp)
  file(WRITE ${source} "#include \"base/mutex.h\"
struct S {
  zrn::Mutex mu;
  zrn::CondVar cv;
  int x GUARDED_BY(mu) = 0;
  zrn::SharedMutex rw;
  int z GUARDED_BY(rw) = 0;
  void bump() REQUIRES(mu) { ++x; }
  void f() { ${body} }
};
")
  execute_process(COMMAND ${ZRN_CLANGXX} -std=c++23 -fsyntax-only -I${ZRN_SOURCE_ROOT}
                          -Wthread-safety -Werror=thread-safety ${source}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "ok")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: refused, expected accepted:\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
  else()
    string(FIND "${out}" "${expected}" at)
    if(rc EQUAL 0)
      message(SEND_ERROR "${name}: accepted, expected refused")
      math(EXPR failures "${failures} + 1")
    elseif(at EQUAL -1)
      message(SEND_ERROR "${name}: refused without \"${expected}\":\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
list(LENGTH cases total)
message(STATUS "thread-safety check: ${total} cases, ${failures} failed")
