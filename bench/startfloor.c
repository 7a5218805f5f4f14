/* startfloor: the least a process can do for what iedump does with a small
 * PNG, for iebench's start-up row. It loads the codec library from the
 * folder given, as the image library does on a first PNG (bound whole at
 * load, its entry looked up), decodes the file with libpng straight (no
 * image library, no C++ run time) and writes the picture as iedump's PAM.
 * Its time against pngtopam's is the part of iedump's start-up that the
 * library load and the decode cost on their own.
 *
 *   startfloor CODEC-LIBRARY INPUT.png OUTPUT.pam
 *
 * Exit status 0, or 1 with the reason on standard error. */
#include <dlfcn.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

static int Fail(const char* What, const char* Detail) {
  fprintf(stderr, "startfloor: %s%s%s\n", What, Detail ? ": " : "", Detail ? Detail : "");
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: startfloor CODEC-LIBRARY INPUT.png OUTPUT.pam", NULL);
  void* Library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!Library) return Fail("cannot load the codec library", dlerror());
  if (!dlsym(Library, "iev_IELib_create")) return Fail("the codec library has no entry", argv[1]);

  FILE* In = fopen(argv[2], "rb");
  if (!In) return Fail("cannot open", argv[2]);
  png_structp Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop Info = Png ? png_create_info_struct(Png) : NULL;
  if (!Info) return Fail("libpng cannot start", NULL);
  if (setjmp(png_jmpbuf(Png))) return Fail("not a PNG libpng reads", argv[2]);
  png_init_io(Png, In);
  png_read_info(Png, Info);
  /* iedump's PAM of an 8-bit picture: palette and low depths expanded,
   * 16 bits cut to 8, grey as RGB (the PAM holds the bitmap's colours). */
  png_set_expand(Png);
  png_set_strip_16(Png);
  png_set_gray_to_rgb(Png);
  png_read_update_info(Png, Info);
  const png_uint_32 W = png_get_image_width(Png, Info), H = png_get_image_height(Png, Info);
  const unsigned Channels = png_get_channels(Png, Info);
  const size_t Stride = png_get_rowbytes(Png, Info);
  if (W == 0 || H == 0 || H > (64u << 20) / (Stride ? Stride : 1))
    return Fail("the floor reads small pictures only", argv[2]);
  unsigned char* Pixels = malloc(Stride * H);
  png_bytep* Rows = malloc(sizeof *Rows * H);
  if (!Pixels || !Rows) return Fail("out of memory", NULL);
  for (png_uint_32 y = 0; y < H; y++) Rows[y] = Pixels + y * Stride;
  png_read_image(Png, Rows);
  png_read_end(Png, NULL);
  fclose(In);

  FILE* Out = fopen(argv[3], "wb");
  if (!Out) return Fail("cannot write", argv[3]);
  fprintf(Out, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n", (unsigned)W, (unsigned)H,
          Channels, Channels == 4 ? "RGB_ALPHA" : "RGB");
  const int Written = fwrite(Pixels, 1, Stride * H, Out) == Stride * H;
  png_destroy_read_struct(&Png, &Info, NULL);
  free(Rows);
  free(Pixels);
  if (fclose(Out) != 0 || !Written) return Fail("cannot write", argv[3]);
  return 0;
}
