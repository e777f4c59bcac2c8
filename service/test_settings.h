// Settings that only tests use. The product never sets them and then keeps its real values.
//
// QUILL_SCAN_TEST_WAIT_MS   a positive number of milliseconds that caps every long wait of the
//                           service: the wait for the TWAIN thread to start (60000 ms), the wait
//                           for the request processor (20000 ms), the waits for server threads to
//                           stop (60000 ms), the processor time of a step of an import's
//                           reading and the wait for a reading process that does no work (60000
//                           ms), and the monitor's wait for its child to end after it handed the
//                           end of the session on to it (30000 ms). Read once, at the first use.
// QUILL_SCAN_TEST_TWAIN_HOLD "1": the TWAIN thread never reports that it started, so that a test
//                           sees the start-up give up after the (shortened) start wait.
// QUILL_SCAN_TEST_METHOD_DELAY_MS a positive number of milliseconds that every method waits
//                           before it answers, so that a test can hold the request processor
//                           busy and see the next request refused.
// QUILL_SCAN_TEST_INACTIVE_SECONDS a positive number of seconds that caps the inactivity limit
//                           of a reservation token (5 to 60 minutes), so that a test sees an idle
//                           reservation expire; the answers still give the limit in minutes.
// QUILL_SCAN_TEST_STEP_WORK_MS a positive number of milliseconds of processor time that the
//                           reading process spends at the start of each page's step before its
//                           work, so that a test sees it use up its lifetime's processor time and
//                           a new process go on, on any machine.
// QUILL_SCAN_TEST_HOLD      hold points separated by commas (test_hold). The first time a thread
//                           of the service reaches a listed point it sets the named event
//                           "Global\QuillScanTestHeld.<point>" and waits until a test sets
//                           "Global\QuillScanTestGo.<point>" (at most a minute), so that the test
//                           acts at exactly that moment of the work: ends its reservation, reserves
//                           anew, ... The points are named where test_hold is called.
// QUILL_SCAN_TEST_FAIL_CLAIM an errno name (EBADF, ENOLCK, ENOSYS, EOPNOTSUPP, EINVAL) that every
//                           lock of the service's files fails with, or "nfs" for the locks NFS
//                           gives; QUILL_SCAN_TEST_NO_UNNAMED_FILES "1": no unnamed files; and
//                           QUILL_SCAN_TEST_NO_HARD_LINKS "1": no second names (nor unnamed files).
//                           Read by the platform layer at each call (platform/files.h).
#pragma once

#include <cstdint>

// The wait to use where the product waits product_ms.
uint32_t long_wait_ms(uint32_t product_ms);
bool test_twain_never_starts();
// 0 unless the test setting asks for a delay.
uint32_t test_method_delay_ms();
// 0 unless the test setting has the reading process work at each page's step.
uint32_t test_step_work_ms();
// 0 unless the test setting shortens the inactivity limit.
uint32_t test_inactive_seconds();
// Holds the calling thread at the named point while QUILL_SCAN_TEST_HOLD lists it (the first
// arrival only); without the setting it costs one look at a flag.
void test_hold(const char* point);
