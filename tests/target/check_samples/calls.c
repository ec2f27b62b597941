/* Calls the 16-bit build must refuse (each marked in its comment) beside
 * ones it must let through, for target/check/check_calls.py. */
#include <stdint.h>

#define REGISTER_BIT(n) ((uint32_t)1u << (n))

typedef struct Pair {
    uint16_t a;
    uint16_t b;
} Pair;

void Take(uint8_t byte, uint32_t wide, uint16_t word);
uint16_t TakePair(Pair pair); /* BAD: a struct parameter */
Pair GivePair(void);          /* BAD: a struct result */
void TakePointer(const Pair* pair);

void Calls(void)
{
    uint8_t u8 = 1;
    uint16_t u16 = 2;
    uint32_t u32 = 3;
    Pair pair;
    pair.a = 1;
    pair.b = 2;
    Take(u8, u32, u16);              /* fine */
    Take(1, 2UL, 3);                 /* fine */
    Take(u16, (uint32_t)u16, u8);    /* fine */
    Take(1, 2, 3);                   /* BAD: int for the 32-bit parameter */
    Take(u8, u16, u16);              /* BAD: 16 bits for the 32-bit parameter */
    Take(u8, u32, u32);              /* BAD: 32 bits for the 16-bit parameter */
    Take(REGISTER_BIT(2), u32, u16); /* BAD: 32 bits for the 8-bit parameter */
    (void)TakePair(pair);            /* BAD: a struct argument */
    TakePointer(&pair);              /* fine */
}
