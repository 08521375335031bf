// Byte rings between the hands-free device's threads; each has its own lock.
#pragma once
#include <pthread.h>

struct R_Obj {
  char* buf;
  int size;
  int rd;
  int wr;
  int count;
  pthread_mutex_t mutex;
};

R_Obj* RING_Create(int size);
void RING_Close(R_Obj* ring);
int RING_GetFreeSize(R_Obj* ring);
int RING_GetValidSize(R_Obj* ring);
// Copies n bytes in, or none (0) when they do not all fit.
int RING_PushBuffer(R_Obj* ring, char* data, int n);
// Copies out up to n held bytes; the count moved.
int RING_PopBuffer(R_Obj* ring, char* out, int n);
// Drops up to n held bytes; the count dropped.
int RING_Pop(R_Obj* ring, int n);
