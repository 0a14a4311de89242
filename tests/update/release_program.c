/* A real program of this machine for the update tests to install and run. The tests append a
   release's text to a copy of its file, as a last line where the loader never looks; run, it
   prints that line, so a test can tell which release sits at the install path. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void)
{
    FILE* self = fopen("/proc/self/exe", "rb");
    if (self == NULL || fseek(self, 0, SEEK_END) != 0)
        return 2;
    long size = ftell(self);
    char* bytes = size > 0 ? malloc((size_t)size) : NULL;
    if (bytes == NULL || fseek(self, 0, SEEK_SET) != 0 || fread(bytes, 1, (size_t)size, self) != (size_t)size)
        return 2;
    fclose(self);
    long end = size;
    if (end > 0 && bytes[end - 1] == '\n')
        --end;
    long start = end;
    while (start > 0 && bytes[start - 1] != '\n')
        --start;
    fwrite(bytes + start, 1, (size_t)(end - start), stdout);
    fputc('\n', stdout);
    free(bytes);
    return 0;
}
