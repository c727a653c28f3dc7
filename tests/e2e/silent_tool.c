/* The copy tool that every end-to-end case gets unless it asks for another,
   for the Windows build, which starts programs and not scripts: it does
   nothing and succeeds. */
int main(void) { return 0; }
