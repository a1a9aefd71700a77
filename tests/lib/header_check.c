/* The public header compiles on its own, twice over, as strict C99 and as
 * C++ (the build compiles this file both ways with -Wall -Wextra -Werror
 * -pedantic), and declares every function with the signature programs are
 * written against. */
#include <zr4dido.h>
#include <zr4dido.h>

struct zr4dido_signatures {
    struct zr4dido* (*open)(void);
    struct zr4dido* (*open_with)(const struct zr4dido_options*);
    void (*close)(struct zr4dido*);
    int (*get)(struct zr4dido*, int, int*, int*);
    int (*set_input)(struct zr4dido*, int);
    int (*set_output)(struct zr4dido*, int, int);
    int (*read_snapshot)(struct zr4dido*, struct zr4dido_snapshot*);
    int (*set_outputs)(struct zr4dido*, const int*, const int*, unsigned);
    int (*chip_id)(struct zr4dido*, unsigned, uint16_t*);
    const struct zr4dido_pin_info* (*pin)(int);
    int (*pin_index)(int);
    const char* (*strerror)(int);
    int (*lock_begin)(struct zr4dido*);
    int (*lock_poll)(struct zr4dido*);
    int (*lock_wait)(struct zr4dido*);
    int (*lock_end)(struct zr4dido*);
    int (*lock_state)(const struct zr4dido*);
    int (*read_levels)(struct zr4dido*, uint8_t*);
};

const struct zr4dido_signatures zr4dido_header_check = {
    zr4dido_open,       zr4dido_open_with,   zr4dido_close,         zr4dido_get,
    zr4dido_set_input,  zr4dido_set_output,  zr4dido_read_snapshot, zr4dido_set_outputs,
    zr4dido_chip_id,    zr4dido_pin,         zr4dido_pin_index,     zr4dido_strerror,
    zr4dido_lock_begin, zr4dido_lock_poll,   zr4dido_lock_wait,     zr4dido_lock_end,
    zr4dido_lock_state, zr4dido_read_levels,
};

const int zr4dido_header_constants[] = {
    ZR4DIDO_PIN_COUNT,
    ZR4DIDO_OUTPUT,
    ZR4DIDO_INPUT,
    ZR4DIDO_LOW,
    ZR4DIDO_HIGH,
    (int)ZR4DIDO_HOLD_LOCK,
    (int)sizeof ZR4DIDO_LOCK_PATH,
};
