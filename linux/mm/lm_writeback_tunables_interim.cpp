// The write-back tunables the sysctl tables name, with their initial values, until write-back
// itself exists and takes them over.
namespace tavro {

int dirty_background_ratio = 10;
int vm_dirty_ratio = 40;
int dirty_writeback_centisecs = 5 * 100;
int dirty_expire_centisecs = 30 * 100;
int laptop_mode;
int nr_pdflush_threads;

}  // namespace tavro
