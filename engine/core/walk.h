// The tree of names given on the command line, the walk of the file tree
// below them on the create side, the classification of archived names on
// the reading side, and the path, link and name-list helpers around them.
#pragma once
#include <cstdint>

struct finfo;
struct bstat;

// A name component of the command-line tree.
struct node {
    char *name;
    node *child;   // first child
    node *sibling; // next sibling
    uint16_t nflags;
};
enum node_flags : uint16_t { NODE_MATCHED = 1, NODE_NAMED = 2 };

// Results of path_type.
enum path_types {
    PT_ABOVE = 1,   // a directory above a named path
    PT_NAMED = 2,   // a named path
    PT_BELOW = 3,   // below a named path
    PT_UNWANTED = 4,
    PT_DONE = 5,    // nothing later in the archive can be wanted
};

extern node root;
extern int nnodes;   // nodes, the root included
extern int nmatched; // nodes marked matched, the root included
extern int wildcards; // a wildcard comparison matched during the pass

constexpr int NAMEBUF_SIZE = 1024;
extern char namebuf[NAMEBUF_SIZE]; // path of the entry being walked
extern finfo bfile;                // the entry being walked
extern bstat bsbuf;

typedef void (*walk_handler)(finfo *fip);

void tree_add(const char *name);
void tree_walk(walk_handler handler);
int path_type(finfo *fip);
void clear_tree();
void nodes_ignored(void (*handler)(const char *path));
void delete_tree();

// Offers one entry in namebuf to the handler (`fromdir`: found while
// reading a directory; `named`: named on the command line).  1 when the
// walk is to go below it.
int do_it(walk_handler handler, int fromdir, int named);
// Expands the directory in namebuf.
void do_dir(walk_handler handler);
// With a directory being expanded, 1 when the entry last stat'ed by the
// walk lies on another device (another file system is mounted there).
int walk_device_differs();

int dir_depth(const char *path);
int is_too_deep(const char *path, int limit);
// The path without a leading "./" (level 1 and up) or else, at level 2
// and up, without a leading "/".
char *path_normalize(char *path, int level);
const char *path_normalize(const char *path, int level);
int path_match(const char *a, const char *b, int level);

// Hard links met while archiving (always written "struct link": the
// system's link() shares the name).
struct link {
    uint64_t l_dev;
    uint64_t l_ino;
    uint32_t l_nlink;
    int32_t l_unres;
    char *l_name;
    struct link *l_next;  // the list, newest first
    struct link *l_same;  // the next record of the same hash bucket
    // What archiving the first name found of the file, so that a further
    // name of it unchanged since need not be asked again (see create.cpp).
    // Set once the first name went into the archive whole with its
    // attributes; until then l_whole is false and the rest unset.
    bool l_whole;
    bool l_fork;             // it had a resource fork
    int32_t l_fctime;        // its creation time
    unsigned char *l_finder; // its Finder information; none when all zero
    int64_t l_ctime_ns;      // its change time when it was looked at
    // The change time its backup stamp's own write left, 0 until that
    // stamp is known written (set by the reader thread that wrote it: read
    // and written through std::atomic_ref).
    int64_t l_stamped_ns;
};
extern struct link *links;
// The name under which an earlier link of the same file was archived, or
// none (the entry is then remembered). With `record`, the file's record:
// the earlier name's, or the one made for this entry (none where it could
// not be made).
const char *add_link(finfo *fip, struct link **record = nullptr);
// Whether a name of the file of that device and inode is in the archive
// already (the walk looks ahead with it: a further name is only looked at).
bool link_known(uint64_t dev, uint64_t ino);
void unresolved();
void free_list();

// Conditional symbolic links.
int iscondlink(const char *text);
const char *univlink(const char *text);
const char *namelink(const char *text);

// The next name of the name list (command-line names, else lines of
// standard input); 0 at the end.
int nextname(char *buf, int size);
// Back to the start of the name list (a fresh run).
void nextname_reset();

void tally_files(finfo *fip, int read);
