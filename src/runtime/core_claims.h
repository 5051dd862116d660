// One limit on helper threads for the whole machine, however many processes
// run kestrin~: each core is a slot in a lock file that a process holds
// while its workers run; the system frees a process's slots when it ends,
// however it ends. Host-free.
#pragma once

// Claims slots for a process about to start workers: one for its own audio
// thread, then half of the slots still free (rounded up) for workers. Returns
// the workers it may start (0: none is free, run without). Where the lock
// file cannot be made, half of cores - 1.
int core_claims_take(void);
// Workers beyond that share which the process may run while it is the only
// one holding slots: the machine's cores - 1 in all (0 where the lock file
// cannot be made, as others cannot be seen then).
int core_claims_spare(void);
// 1 while no other process holds a slot. Makes a system call or a few:
// for the workers, now and then.
int core_claims_alone(void);
// Gives the slots back.
void core_claims_give_back(void);
