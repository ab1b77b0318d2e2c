// Character devices: the objects that serve ranges of character-device numbers, and the
// registry of the numbers themselves.
#pragma once
#include "linux/kobject.h"
#include "linux/list.h"
#include "linux/types.h"

namespace tavro {

struct file_operations;
struct inode;
struct kobj_map;
struct module;
typedef u32 dev_t;

struct cdev {
  kobject kobj;  // its count and release
  module* owner;
  file_operations* ops;
  list_head list;  // the inodes that cache it, through their i_devices
  dev_t dev;       // first number
  u32 count;
} __packed;
static_assert(__builtin_offsetof(cdev, owner) == 52);
static_assert(sizeof(cdev) == 76);

// The numbers' map of the live cdevs; made by chrdev_init.
extern struct kobj_map* cdev_map;

// An object for the caller to place (cdev_init), or one allocated and freed with its last
// reference (cdev_alloc; null without memory).
void cdev_init(cdev* p, file_operations* fops);
cdev* cdev_alloc(void);
// Makes [dev, dev + count) reach it: 0 or -ENOMEM.
int cdev_add(cdev* p, dev_t dev, u32 count);
// Unmaps its range and drops the caller's reference.
void cdev_del(cdev* p);
void cdev_unmap(dev_t dev, u32 count);
// A reference on it and on its owner (null when the owner is going); and its drop.
kobject* cdev_get(cdev* p);
void cdev_put(cdev* p);

// Number ranges reserved under a name: 0 or a negative errno. alloc_chrdev_region takes a
// major from 254 down and gives the first number through *dev.
int register_chrdev_region(dev_t from, u32 count, const char* name);
int alloc_chrdev_region(dev_t* dev, u32 baseminor, u32 count, const char* name);
void unregister_chrdev_region(dev_t from, u32 count);
// The list "Character devices:" with a line per range into page: its length.
int get_chrdev_list(char* page);

}  // namespace tavro
