// Numbered messages: one table, one function that prints them.
#pragma once
#include <cstdint>

enum msg_flag_bits { MF_ERRNO = 1, MF_PREFIX = 2 };
enum msg_types { MT_E = 1, MT_W = 2, MT_Q = 3, MT_A = 4, MT_I = 5, MT_L = 6 };

struct usermsg {
    int32_t msg_no;
    uint32_t msg_flags;
    uint32_t msg_type;
    uint32_t msg_oldtype;
    const char *msg_longfmt;
};

extern const usermsg messages[];  // ended by a row numbered 0

void qel_message(int msgno, ...);
void qel_dumpmsg();
const usermsg *find_message(int msgno);

// Message state, reset for a fresh run (tests run many in one process).
void reset_messages();
