// Not compiled: what the scan-format check must refuse (line 6) and let pass (the others).
void scan(const char* text) {
  char name[8], rest[16];
  int n;
  sscanf(text, "%7s %d %%s %*s", name, &n);
  sscanf(text, "name=%s",
         name);
  vsscanf(text, "%15s", rest);
}
