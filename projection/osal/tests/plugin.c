/* Gives the OsalDl test a symbol to look up and call. */
int osal_plugin_answer(void) { return 42; }
