// The command-line name tree, the create-side walk and the helpers around
// them.
#include "walk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileinfo.h"
#include "messages.h"
#include "options.h"
#include "patterns.h"
#include "readahead.h"
#include "run.h"
#include "select.h"
#include "signals.h"
#include "syscalls.h"
#include "wildcard.h"

node root = {(char *)"<root>", nullptr, nullptr, 0};
int nnodes = 1;
int nmatched;
int wildcards;

char namebuf[NAMEBUF_SIZE];
finfo bfile;
bstat bsbuf;
struct link *links;

namespace {

constexpr int MAX_PATH_CHARS = NAMEBUF_SIZE - 1;
// Names of a folder read ahead of the one being archived.
constexpr size_t NAMES_AHEAD = 64;

// Device of the directory being expanded, for -m.
dev_t fsdev;
int fsdev_set;
// The walk runs as root.
bool walk_as_root;
// Device and inode of the entry last stat'ed by the walk, in full.
dev_t walk_dev;
ino_t walk_ino;

// ---- the tree

node *make_child(node *parent, const char *name, size_t len)
{
    node **at = &parent->child;
    for (; *at; at = &(*at)->sibling)
        if (strlen((*at)->name) == len && strncmp((*at)->name, name, len) == 0)
            return *at;
    node *n = (node *)get_memory(sizeof(node), 1);
    n->name = (char *)get_memory(len + 1, 1);
    memcpy(n->name, name, len);
    n->name[len] = 0;
    n->child = n->sibling = nullptr;
    n->nflags = 0;
    *at = n;
    nnodes++;
    return n;
}

node *add_path(const char *name, size_t len)
{
    const char *slash = nullptr;
    for (size_t i = len; i > 0; i--)
        if (name[i - 1] == '/') {
            slash = name + i - 1;
            break;
        }
    if (!slash)
        return make_child(&root, name, len);
    node *parent = add_path(name, (size_t)(slash - name));
    size_t rest = len - (size_t)(slash - name) - 1;
    if (rest == 0)
        return parent; // "a/" names the node a
    return make_child(parent, slash + 1, rest);
}

void mark(node *n)
{
    if (!(n->nflags & NODE_MATCHED)) {
        n->nflags |= NODE_MATCHED;
        nmatched++;
    }
}

void clear_marks(node *n, bool siblings)
{
    for (; n; n = siblings ? n->sibling : nullptr) {
        if (n->nflags & NODE_MATCHED) {
            n->nflags &= (uint16_t)~NODE_MATCHED;
            nmatched--;
        }
        clear_marks(n->child, true);
    }
}

int find_type(node *n, const char *name)
{
    mark(n);
    if (!n->child)
        return *name ? PT_BELOW : PT_NAMED;
    if (!*name)
        return PT_ABOVE;
    const char *slash = strchr(name, '/');
    size_t len = slash ? (size_t)(slash - name) : strlen(name);
    std::string comp(name, len);
    const char *rest = slash ? slash + 1 : name + len;

    node *exact = nullptr;
    for (node *c = n->child; c; c = c->sibling)
        if (comp == c->name) {
            exact = c;
            break;
        }
    if (exact) {
        int r = find_type(exact, rest);
        if (r != PT_UNWANTED)
            return r;
    }
    for (node *c = n->child; c; c = c->sibling) {
        if (comp == c->name)
            continue;
        const char *err = nullptr;
        int hit = wild(comp.c_str(), c->name, 0, &err);
        if (err) {
            qel_message(55, c->name, err);
            done();
        }
        if (!hit)
            continue;
        wildcards = 1;
        int r = find_type(c, rest);
        if (r != PT_UNWANTED)
            return r;
    }
    return PT_UNWANTED;
}

// The name-list filter of -PF on the reading side: the list names entries
// in archive order.
char held[NAMEBUF_SIZE];
bool holding;

int filter_type(finfo *fip)
{
    if (!holding) {
        if (!nextname(held, sizeof held))
            return PT_DONE;
        holding = true;
    }
    if (path_match(fip->fname, held, info.match_level) && selected(fip)) {
        holding = false;
        return PT_BELOW;
    }
    return PT_UNWANTED;
}

void ignored_leaves(node *n, std::string &path, bool top, void (*handler)(const char *))
{
    for (; n; n = n->sibling) {
        size_t keep = path.size();
        if (!top)
            path += "/";
        path += n->name;
        if (n->child) {
            ignored_leaves(n->child, path, false, handler);
        } else if (!(n->nflags & NODE_MATCHED) && path != "." && path != "..") {
            handler(path.empty() ? "/" : path.c_str());
        }
        path.resize(keep);
    }
}

void free_nodes(node *n)
{
    while (n) {
        node *next = n->sibling;
        free_nodes(n->child);
        s_free(n->name);
        s_free(n);
        n = next;
    }
}

// Appends "name" to namebuf at `len`; false (message 37) when the path
// would be too long.
bool add_leaf(size_t len, const char *sep, const char *name)
{
    size_t need = len + strlen(sep) + strlen(name);
    if (need > MAX_PATH_CHARS) {
        namebuf[len] = 0;
        qel_message(37, namebuf, name);
        return false;
    }
    strcpy(namebuf + len, sep);
    strcat(namebuf + len, name);
    return true;
}

bool is_dir(const bstat *b) { return S_ISDIR((mode_t)b->bst_mode); }

void walk_subtree(node *n, walk_handler handler, size_t len)
{
    for (; n; n = n->sibling) {
        namebuf[len] = 0;
        bool named = n->nflags & NODE_NAMED;
        if (named)
            clear_marks(n, true);
        if (!add_leaf(len, "", n->name))
            continue;
        fsdev_set = 0;
        int below = 1;
        bool entry_is_dir = false;
        if (!(n->nflags & NODE_MATCHED)) {
            below = do_it(handler, 0, named);
            entry_is_dir = is_dir(&bsbuf);
        } else {
            // Offered already while a directory above it was expanded.
            struct stat st;
            entry_is_dir = s_lstat(namebuf[0] ? namebuf : "/", &st) == 0 && S_ISDIR(st.st_mode);
            if (entry_is_dir)
                walk_dev = st.st_dev;
        }
        if (!below)
            continue;
        size_t here = strlen(namebuf);
        if (flags.PEflag && (!n->child || named) && entry_is_dir) {
            fsdev = walk_dev;
            fsdev_set = 1;
            do_dir(handler);
            namebuf[here] = 0;
        }
        if (n->child && here + 1 <= MAX_PATH_CHARS) {
            strcpy(namebuf + here, "/");
            walk_subtree(n->child, handler, here + 1);
        }
    }
    namebuf[len] = 0;
}

// One entry found in the directory namebuf holds.
void save_it(walk_handler handler, size_t len, const char *name)
{
    if (!add_leaf(len, "/", name))
        return;
    if (do_it(handler, 1, 0) == 1 && is_dir(&bsbuf))
        do_dir(handler);
    namebuf[len] = 0;
}

} // namespace

void tree_add(const char *name)
{
    if (!name || !*name)
        return;
    size_t len = strlen(name);
    if (len > MAX_PATH_CHARS) {
        qel_message(14, name, MAX_PATH_CHARS);
        return;
    }
    node *n = add_path(name, len);
    n->nflags |= NODE_NAMED;
}

int path_type(finfo *fip)
{
    if (flags.PFflag && !flags.PEflag)
        return filter_type(fip);
    bool creating = qel_mode == 'c' || qel_mode == 'e';
    const char *name = path_normalize(fip->fname ? fip->fname : "",
                                      creating ? 0 : info.match_level);
    int r = find_type(&root, name);
    if (r == PT_UNWANTED && nnodes >= 2 && nnodes == nmatched && !wildcards)
        return PT_DONE;
    return r;
}

void clear_tree()
{
    clear_marks(&root, false);
    nmatched = 0;
    wildcards = 0;
}

void nodes_ignored(void (*handler)(const char *))
{
    std::string path;
    ignored_leaves(root.child, path, true, handler);
}

void delete_tree()
{
    free_nodes(root.child);
    root.child = nullptr;
    root.nflags = 0;
    nnodes = 1;
    nmatched = 0;
    wildcards = 0;
}

int do_it(walk_handler handler, int fromdir, int named)
{
    // Every entry of the walk is a safe point for a signal, also one the
    // selection passes over.
    sig_poll();
    char *name = namebuf[0] ? namebuf : (char *)"/";
    finfo_init(&bfile, name, &bsbuf);
    if (!fipstat(&bfile, 1))
        return 0;
    walk_dev = sbuf.st_dev;
    walk_ino = sbuf.st_ino;
    bool dir = is_dir(&bsbuf);

    select_start_entry = !fromdir;
    int ok = selected(&bfile);
    select_start_entry = 0;
    // A directory refused only for its date or owner is not archived, but
    // what lies below it may be new or the owner's.
    bool attr_only = !ok && dir &&
                     (bfile.skip_reason == SKIP_nFLAG || bfile.skip_reason == SKIP_oFLAG) &&
                     (fromdir == 0 || !(flags.QXflag || flags.Xflag) || xpat_select(name));
    if (!ok && !attr_only) {
        print_skip_msg(&bfile);
        return 0;
    }
    // Root reads whatever it finds; should that fail, the open says so.
    if (!walk_as_root && !file_access(name, 4, 1)) {
        if (!bfile.skip_reason)
            bfile.skip_reason = SKIP_CANT_READ;
        print_skip_msg(&bfile);
        return 0;
    }
    bfile.read_granted = true;
    bfile.type = path_type(&bfile);
    if (attr_only) {
        print_skip_msg(&bfile);
        bfile.skip_reason = nullptr;
        bfile.skip_msg_flag = 0;
        return misc_select(&bfile, fromdir);
    }
    int ms = misc_select(&bfile, fromdir);
    if (!flags.PPflag && !named && !fromdir) {
        print_skip_msg(&bfile);
        return ms;
    }
    if (!ms) {
        const char *why = bfile.skip_reason;
        bool empty_dir = why == SKIP_MNT_FS || why == SKIP_RMT_FS || why == SKIP_NON_FS;
        print_skip_msg(&bfile);
        if (empty_dir && bfile.type != PT_NAMED) {
            // The mount point itself goes in, as a directory without its
            // contents.
            bfile.skip_reason = nullptr;
            handler(&bfile);
        }
        return 0;
    }
    handler(&bfile);
    return 1;
}

void do_dir(walk_handler handler)
{
    const char *path = namebuf[0] ? namebuf : "/";
    size_t len = strlen(namebuf);
    bstat saved = bsbuf;
    folder_reader d(path);
    if (d.fd() < 0) {
        qel_message(16, path);
        return;
    }
    select_enter_folder(path);
    // The names are read a little ahead, so that the reader threads can
    // look at the next entries while one is archived.
    std::deque<std::string> names;
    bool listed_all = false;
    std::string prefix = std::string(namebuf, len) + "/";
    // The folder's own device: a file of several names found here under an
    // inode already archived is a further name of it.
    const uint64_t folder_dev = walk_dev;
    auto read_ahead = [&] {
        while (!listed_all && names.size() < NAMES_AHEAD) {
            const struct dirent64 *de = d.next();
            if (!de) {
                listed_all = true;
                break;
            }
            names.emplace_back(de->d_name);
            if (de->d_name[0] && strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0 &&
                prefix.size() + strlen(de->d_name) <= MAX_PATH_CHARS)
                ahead_expect(d.fd(), prefix + de->d_name, de->d_name, de->d_type,
                             (de->d_type == DT_REG || de->d_type == DT_UNKNOWN) &&
                                 link_known(folder_dev, de->d_ino));
        }
    };
    int dots = 0;
    for (;;) {
        read_ahead();
        if (names.empty())
            break;
        std::string name = std::move(names.front());
        names.pop_front();
        if (name == "." || name == "..") {
            if (++dots >= 3)
                break; // a file system that repeats them would loop
            continue;
        }
        if (name.empty()) {
            qel_message(34, "do_dir: readdir() bug");
            continue;
        }
        save_it(handler, len, name.c_str());
        ahead_forget(prefix + name);
    }
    for (const std::string &name : names)
        ahead_forget(prefix + name);
    select_leave_folder();
    namebuf[len] = 0;
    if (flags.aflag > 1) {
        // Only the access time, of the folder listed: the modification time
        // is the directory's own.
        struct timespec ts[2] = {{saved.bst_atime, saved.bst_atime_ns}, {0, UTIME_OMIT}};
        futimens(d.fd(), ts);
    }
}

int walk_device_differs()
{
    return fsdev_set && walk_dev != fsdev;
}

void tree_walk(walk_handler handler)
{
    walk_as_root = geteuid() == 0;
    select_begin_walk();
    namebuf[0] = 0;
    walk_subtree(root.child, handler, 0);
}

// ---- depth and names

int dir_depth(const char *path)
{
    if (!path || !*path)
        return -1;
    const char *p = path;
    if (*p == '.' || *p == '/')
        p++;
    if (*p == '/')
        p++;
    int depth = 0;
    for (; *p; p++)
        if (*p == '/')
            depth++;
    return depth;
}

int is_too_deep(const char *path, int limit)
{
    return flags.Uflag && limit >= 0 && dir_depth(path) > limit;
}

const char *path_normalize(const char *path, int level)
{
    if (!path)
        return path;
    if (level >= 1 && path[0] == '.' && path[1] == '/')
        return path + 2;
    if (level >= 2 && path[0] == '/')
        return path + 1;
    return path;
}

char *path_normalize(char *path, int level)
{
    return const_cast<char *>(path_normalize(static_cast<const char *>(path), level));
}

int path_match(const char *a, const char *b, int level)
{
    if (!a || !b)
        return 0;
    return strcmp(path_normalize(a, level), path_normalize(b, level)) == 0;
}

// ---- hard links

namespace {

// The records by device and inode: chains of l_same in a table of a power
// of two buckets, grown as records come.
struct link **link_table;
size_t link_buckets;
size_t link_count;

size_t link_bucket(uint64_t dev, uint64_t ino, size_t buckets)
{
    uint64_t h = (ino ^ (dev * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL;
    return (size_t)(h ^ (h >> 29)) & (buckets - 1);
}

// Room for one more record; should a larger table not be had, the chains
// grow longer instead.
void link_table_room()
{
    if (link_count < link_buckets)
        return;
    size_t grown = link_buckets ? link_buckets * 2 : 1024;
    struct link **table = (struct link **)calloc(grown, sizeof *table);
    if (!table)
        return;
    for (size_t b = 0; b < link_buckets; b++) {
        for (struct link *l = link_table[b]; l;) {
            struct link *next = l->l_same;
            size_t at = link_bucket(l->l_dev, l->l_ino, grown);
            l->l_same = table[at];
            table[at] = l;
            l = next;
        }
    }
    free(link_table);
    link_table = table;
    link_buckets = grown;
}

// The record of the file of that device and inode, or none.
struct link *find_link(uint64_t dev, uint64_t ino)
{
    if (!link_buckets)
        return nullptr;
    for (struct link *l = link_table[link_bucket(dev, ino, link_buckets)]; l; l = l->l_same)
        if (l->l_dev == dev && l->l_ino == ino)
            return l;
    return nullptr;
}

} // namespace

bool link_known(uint64_t dev, uint64_t ino)
{
    return find_link(dev, ino) != nullptr;
}

const char *add_link(finfo *fip, struct link **record)
{
    if (record)
        *record = nullptr;
    uint64_t dev = fip->bstatp->bst_dev, ino = fip->bstatp->bst_ino;
    // The record holds 32-bit numbers; two files must never be taken for
    // one, so the full numbers come from the stat that made the record or,
    // lacking that, from the file itself.
    if (fip->ident_known && (uint32_t)fip->ident_ino == fip->bstatp->bst_ino &&
        (uint32_t)fip->ident_dev == fip->bstatp->bst_dev) {
        dev = fip->ident_dev;
        ino = fip->ident_ino;
    } else {
        struct stat st;
        if (fip->fname && s_lstat(fip->fname, &st) == 0 && (uint32_t)st.st_ino == fip->bstatp->bst_ino) {
            dev = st.st_dev;
            ino = st.st_ino;
        }
    }
    if (struct link *l = find_link(dev, ino)) {
        l->l_unres--;
        if (record)
            *record = l;
        return l->l_name;
    }
    link_table_room();
    struct link *l = link_buckets ? (struct link *)s_malloc(sizeof(struct link)) : nullptr;
    char *copy = l ? s_strdup(fip->fname) : nullptr;
    if (!copy) {
        s_free(l);
        qel_message(48, fip->fname);
        return nullptr;
    }
    *l = {};
    l->l_dev = dev;
    l->l_ino = ino;
    l->l_nlink = fip->bstatp->bst_nlink;
    l->l_unres = (int32_t)fip->bstatp->bst_nlink;
    l->l_name = copy;
    l->l_next = links;
    links = l;
    size_t at = link_bucket(dev, ino, link_buckets);
    l->l_same = link_table[at];
    link_table[at] = l;
    link_count++;
    if (record)
        *record = l;
    return nullptr;
}

void unresolved()
{
    for (struct link *l = links; l; l = l->l_next) {
        if (l->l_unres > 1)
            qel_message(49, l->l_name, l->l_unres - 1);
        else if (l->l_unres < 1)
            qel_message(79, l->l_name, 1 - l->l_unres);
    }
}

void free_list()
{
    while (links) {
        struct link *next = links->l_next;
        s_free(links->l_name);
        s_free(links->l_finder);
        s_free(links);
        links = next;
    }
    free(link_table);
    link_table = nullptr;
    link_buckets = 0;
    link_count = 0;
}

// ---- conditional symbolic links: " 1:path 2:path" or " 2:path 1:path"

namespace {

struct cond_parts {
    char first;  // universe of the first path
    std::string a, b;
};

bool split_cond(const char *text, cond_parts &parts)
{
    if (text[0] != ' ' || (text[1] != '1' && text[1] != '2') || text[2] != ':')
        return false;
    const char *blank = strchr(text + 3, ' ');
    if (!blank || blank == text + 3)
        return false;
    char other = text[1] == '1' ? '2' : '1';
    if (blank[1] != other || blank[2] != ':' || !blank[3])
        return false;
    parts.first = text[1];
    parts.a.assign(text + 3, blank);
    parts.b = blank + 3;
    return true;
}

} // namespace

int iscondlink(const char *text)
{
    if (!text) {
        qel_message(34, "iscondlink");
        return 0;
    }
    cond_parts parts;
    return split_cond(text, parts) ? 1 : 0;
}

const char *univlink(const char *text)
{
    static char buf[NAMEBUF_SIZE];
    cond_parts parts;
    if (!text || text[0] != ' ' || !strchr(text, ':'))
        return text;
    if (!split_cond(text, parts)) {
        qel_message(34, "univlink");
        return text;
    }
    const std::string &path = parts.first == '1' ? parts.a : parts.b;
    if (path.size() > MAX_PATH_CHARS) {
        qel_message(34, "univlink");
        return text;
    }
    snprintf(buf, sizeof buf, "%s", path.c_str());
    return buf;
}

const char *namelink(const char *text)
{
    static std::string shown;
    if (!text) {
        qel_message(34, "namelink");
        return text;
    }
    cond_parts parts;
    if (!split_cond(text, parts))
        return text;
    shown = parts.first == '1' ? " att:" + parts.a + " ucb:" + parts.b
                               : " ucb:" + parts.a + " att:" + parts.b;
    return shown.c_str();
}

// ---- name lists

namespace {
int next_cmd_name;
}

void nextname_reset()
{
    next_cmd_name = 0;
    holding = false;
}

int nextname(char *buf, int size)
{
    if (cmd_pathcount > 0) {
        if (next_cmd_name >= cmd_pathcount)
            return 0;
        const char *name = cmd_pathname[next_cmd_name++];
        if ((int)strlen(name) >= size)
            qel_message(135, std::string(name, (size_t)size - 1).c_str(), size - 1);
        snprintf(buf, (size_t)size, "%s", name);
        return 1;
    }
    for (;;) {
        if (!s_fgets(buf, size, stdin))
            return 0;
        size_t n = strlen(buf);
        if (n && buf[n - 1] == '\n') {
            buf[n - 1] = 0;
            if (n == 1)
                continue; // empty line
            return 1;
        }
        if ((int)n < size - 1)
            return 1; // last line without a line feed
        int next = getc(stdin);
        if (next == '\n' || next == EOF)
            return 1; // exactly size - 1 characters: it fits
        ungetc(next, stdin);
        // Too long: report its beginning and pass over the rest.
        qel_message(135, buf, size - 1);
        int c;
        while ((c = getc(stdin)) != EOF && c != '\n') {
        }
    }
}

void tally_files(finfo *fip, int read)
{
    bool regular = S_ISREG((mode_t)fip->bstatp->bst_mode);
    if (read)
        (regular ? einfo.reg_files_read : einfo.spec_files_read)++;
    else
        (regular ? einfo.reg_files_written : einfo.spec_files_written)++;
}
