// Word splitting for command texts (device commands, shell escapes).
#include "argsplit.h"

#include <cctype>
#include <cstring>

#include "syscalls.h"

// State of the list being built, shared by BuildArgv, add_word and arg_split: the words so far,
// their count and the number of word slots. Each BuildArgv call starts them afresh, and arg_split
// reads argc after BuildArgv returns.
static int argc;
static char **argv;
static int maxargc;

static void add_word(const char *word, size_t len)
{
    // The list has maxargc + 1 slots so the closing null pointer always fits. With 16 words in
    // slots 0 to 15 and the null in slot 16, a 17th word doubles the slots to 32.
    if (argc == maxargc) {
        int grown = maxargc * 2;
        char **bigger = (char **)get_memory((grown + 1) * sizeof(char *), 1);
        // Copies argc + 1 pointers, so the closing null pointer moves over as well.
        memcpy(bigger, argv, (argc + 1) * sizeof(char *));
        s_free(argv);
        argv = bigger;
        maxargc = grown;
    }
    char *copy = (char *)get_memory(len + 1, 1);
    memcpy(copy, word, len);
    copy[len] = '\0';
    argv[argc++] = copy;
    // The list ends with a null pointer after every addition, so it can be walked at any point.
    argv[argc] = nullptr;
}

char **BuildArgv(const char *text)
{
    maxargc = 16;
    argc = 0;
    argv = (char **)get_memory((maxargc + 1) * sizeof(char *), 1);
    argv[0] = nullptr;
    if (text == nullptr)
        return argv;

    // A word is never longer than the text, because quotes and backslashes only drop characters.
    char *word = (char *)get_memory(strlen(text) + 1, 1);
    const char *p = text;
    for (;;) {
        while (*p && isspace((unsigned char)*p))
            p++;
        if (*p == '\0')
            break;
        size_t len = 0;
        char quote = '\0'; // the quote of the stretch we are in, if any
        for (; *p; p++) {
            // The escape also works inside quotes, so 'a\'b' gives a'b. A backslash at the very
            // end of the text is kept as a plain character.
            if (*p == '\\' && p[1] != '\0') {
                word[len++] = *++p;
            } else if (quote != '\0') {
                // A quote that is never closed runs to the end of the text without any error.
                if (*p == quote)
                    quote = '\0';
                else
                    word[len++] = *p;
            } else if (*p == '\'' || *p == '"') {
                quote = *p;
            } else if (isspace((unsigned char)*p)) {
                break;
            } else {
                word[len++] = *p;
            }
        }
        // A word that is only an empty quoted pair adds nothing, so a "" b gives two words.
        if (len > 0)
            add_word(word, len);
    }
    s_free(word);
    return argv;
}

char **arg_split(const char *line, int *count)
{
    size_t len = line ? strlen(line) : 0;
    char **list;
    if (len > 0 && line[len - 1] == '\n') {
        char *copy = (char *)get_memory(len, 1);
        memcpy(copy, line, len - 1);
        copy[len - 1] = '\0';
        list = BuildArgv(copy);
        s_free(copy);
    } else {
        list = BuildArgv(line);
    }
    if (count)
        *count = argc;
    return list;
}

void FreeArgv(char **list)
{
    if (list == nullptr)
        return;
    for (char **w = list; *w; w++)
        s_free(*w);
    s_free(list);
}
