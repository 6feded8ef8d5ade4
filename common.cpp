#include "common.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#define SPLIT_BUFFER_SIZE 1024
#define READ_BUFFER_SIZE 1024
#define FIRST_BLOCK_SIZE 128
#define TIME_TEXT_SIZE 1024
#define COMMAND_LINE_SIZE 1024
#define LOG_FILE "harlwick.log"

void split_string(const char *string, const char *delims, char (*whitelist_ip)[WORD_TABLE_ENTRY_SIZE])
{
    char buffer[SPLIT_BUFFER_SIZE] = {0};
    strncpy(buffer, string, sizeof(buffer) - 1);

    size_t pos = 0;
    int count = 0;
    while (count < WORD_TABLE_ENTRIES) {
        pos += strspn(buffer + pos, delims);
        if (buffer[pos] == '\0')
            break;
        size_t len = strcspn(buffer + pos, delims);
        size_t keep = len < WORD_TABLE_ENTRY_SIZE - 1 ? len : WORD_TABLE_ENTRY_SIZE - 1;
        memset(whitelist_ip[count], 0, WORD_TABLE_ENTRY_SIZE);
        memcpy(whitelist_ip[count], buffer + pos, keep);
        count++;
        pos += len;
    }
}

int isregion(const char *str, const char (*region_list)[WORD_TABLE_ENTRY_SIZE])
{
    size_t str_len = strlen(str);
    for (int i = 0; i < WORD_TABLE_ENTRIES; i++) {
        const char *word = region_list[i];
        if (word[0] == '\0')
            return 0;
        // Bounded, so an entry that lost its NUL cannot run past the table.
        size_t word_len = strnlen(word, WORD_TABLE_ENTRY_SIZE);
        if (memmem(str, str_len, word, word_len) != NULL)
            return 1;
    }
    return 0;
}

char *execute_command_capacity(const char *command, size_t *block_size)
{
    if (block_size != NULL)
        *block_size = 0;

    FILE *pipe = popen(command, "r");
    if (pipe == NULL) {
        perror("popen");
        return NULL;
    }

    char buffer[READ_BUFFER_SIZE];
    char *output = NULL;
    size_t output_size = 0;
    size_t total_read = 0;

    while (fgets(buffer, sizeof(buffer), pipe) != NULL) {
        size_t len = strlen(buffer);
        size_t new_size = output_size;
        while (new_size < total_read + len + 1)
            new_size = new_size == 0 ? FIRST_BLOCK_SIZE : new_size * 2;
        if (new_size != output_size) {
            char *grown = (char *)realloc(output, new_size);
            if (grown == NULL) {
                perror("realloc");
                free(output);
                pclose(pipe);
                return NULL;
            }
            output = grown;
            output_size = new_size;
        }
        memcpy(output + total_read, buffer, len + 1);
        total_read += len;
    }

    if (pclose(pipe) == -1) {
        perror("pclose");
        free(output);
        return NULL;
    }
    if (block_size != NULL)
        *block_size = output_size;
    return output;
}

char *_execute_command(const char *command)
{
    return execute_command_capacity(command, NULL);
}

int _strlen(const char *str)
{
    if (str == NULL)
        return 0;
    return (int)strlen(str);
}

void _printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);

    FILE *log = fopen(LOG_FILE, "a");
    if (log == NULL) {
        perror("Unable to open log file");
        return;
    }

    time_t now = time(NULL);
    char stamp[20] = {0};
    struct tm *local = localtime(&now);
    if (local != NULL)
        strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", local);
    fprintf(log, "[%s] ", stamp);

    va_start(args, format);
    vfprintf(log, format, args);
    va_end(args);
    fclose(log);
}

int whitelist(const char *client_ip, const char (*whitelist_ip)[WORD_TABLE_ENTRY_SIZE])
{
    for (int i = 0; i < WORD_TABLE_ENTRIES; i++) {
        const char *word = whitelist_ip[i];
        if (word[0] == '\0')
            return 0;
        if (strncmp(word, client_ip, strnlen(word, WORD_TABLE_ENTRY_SIZE)) == 0)
            return 1;
    }
    return 0;
}

int8_t _copy_new_mem(const char *src, int src_len, char **dest)
{
    *dest = (char *)malloc((size_t)src_len + 1);
    if (*dest == NULL)
        return 1;
    memcpy(*dest, src, (size_t)src_len);
    (*dest)[src_len] = '\0';
    return 0;
}

char *time_stamp_at(time_t when)
{
    static const char *const weekdays[] = {"0", "1", "2", "3", "4", "5", "6"};

    struct tm *local = localtime(&when);
    if (local == NULL)
        return NULL;

    char text[TIME_TEXT_SIZE];
    memset(text, 0, sizeof(text));
    snprintf(text, sizeof(text), "[%d/%02d/%02d %s %02d:%02d:%02d] ",
             local->tm_year + 1900, local->tm_mon + 1, local->tm_mday,
             weekdays[local->tm_wday], local->tm_hour, local->tm_min, local->tm_sec);
    return strdup(text);
}

char *_time(void)
{
    return time_stamp_at(time(NULL));
}

int is_valid_ip(const char *ip)
{
    struct in_addr addr;
    return inet_pton(AF_INET, ip, &addr) == 1;
}

int _nice(int increment)
{
    int current = getpriority(PRIO_PROCESS, getpid());
    printf("%d\n", current);
    return setpriority(PRIO_PROCESS, getpid(), current + increment);
}

int _command_exists(const char *command)
{
    char line[COMMAND_LINE_SIZE];
    snprintf(line, sizeof(line), "%s > /dev/null 2>&1", command);
    return system(line) == 0;
}
