/* The copy tool of the benchmark: it does nothing and succeeds, so that a run
   of it costs no more than starting a program and waiting for it. */
int main(void) { return 0; }
