/* A small C program for the benchmark, linked statically with -O2 against the MIPS C library. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <math.h>
static int cmp(const void* a, const void* b) { return *(const int*)a - *(const int*)b; }
int main(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 100;
    int* v = malloc(n * sizeof *v);
    for (int i = 0; i < n; ++i) v[i] = rand() % 1000;
    qsort(v, n, sizeof *v, cmp);
    char line[128];
    snprintf(line, sizeof line, "%d %f", v[n / 2], sqrt((double)v[0]));
    FILE* f = fopen("/dev/null", "w");
    if (f) { fputs(line, f); fclose(f); }
    printf("%s %zu\n", line, strlen(line));
    free(v);
    return 0;
}
