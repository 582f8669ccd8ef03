// The help text of korvex, printed by -h/--help, an unknown option and a missing -i or -o.
#include <cstdio>
#include <cstring>

#include "app/korvex.h"

namespace velor {
namespace {

// The program name goes where the first "%s" appears. The text is never used as a printf format,
// so a percent sign elsewhere needs no doubling. The text must keep the marker, because print_help
// locates it by search.
constexpr const char kHelp[] = R"HELP([korvex]  v0.2.0 (Tirrel)  Native code port of VELOR v0.3 full-head segmentation

Usage: %s -i input.nii(.gz) -o output.nii.gz [-M 0,1,2,3,4] [-c auto] [-G 0] [-t N] [-v]

  -i, --input         input volume (.nii / .nii.gz NIfTI-1/2, or .jnii / .bnii
                      JNIfTI; format inferred from extension). 3D scalar.
  -o, --output        output file. By default a 3D uint8 labelmap; pass `--tpm`
                      to write a 4D float32 tissue probability map instead.
                      Container format follows -F/--format (default nii).
  -F, --format        output container: nii (NIfTI-1, gzipped if .gz) | jnii
                      (JSON-text JNIfTI, zlib+base64 payload) | bnii (BJData
                      binary JNIfTI, zlib payload). If -F is omitted, the
                      format is inferred from the -o extension: `.jnii` ->
                      jnii, `.bnii` -> bnii, anything else -> nii.
                      .nii.gz has the broadest tool support, but the
                      compressed payload is not directly searchable; .bnii
                      and indexers can walk its structured keys; .jnii is
                      human-readable JSON.
  -M, --models        comma-separated .mnn files (one per fold), logits are averaged.
                      Defaults to single-fold 'fold_0_fp32.mnn'. Each entry can be
                      a full path, a basename, or a single digit shortcut (e.g.
                      -M 0,1,2,3,4 expands to fold_<N>_fp32.mnn). Bare basenames
                      are looked up under $KORVEX_CACHE_DIR/mnn_n3d/ (default
                      $HOME/.cache/korvex/models/mnn_n3d/) and auto-downloaded from
                      $KORVEX_WEIGHTS_BASE_URL on miss. The shipped .mnn files are
                      dynamic-shape native-Conv3D fp32 weights (~540 MB / fold).
  -c, --compute D     MNN forward type: auto|cpu|opencl|vulkan|metal (default auto).
                      auto -> OpenCL when MNN was built with MNN_OPENCL=ON, else CPU.
                      opencl uses MNN's OpenCL backend (NVIDIA via ICD, AMD, Intel iGPU).
                      vulkan uses MNN's Vulkan buffer backend (any Vulkan 1.1 GPU; build
                      MNN with MNN_VULKAN=1 scripts/fetch_mnn.sh). metal needs MNN_METAL.
                      No CUDA/TensorRT/CoreML in this build (KORVEX_BACKEND=mnn).
                      Per-session kernel-tuning data auto-cached at
                      $KORVEX_CACHE_DIR/mnn-tune/<dev>-<prec>.cache;
                      first session is slow, subsequent runs reuse the cache.
      --mnn-fp16        run MNN GPU compute in fp16 (Precision_Low) instead
                        of fp32 (Precision_High). Engages Tensor Cores on Volta+
                        NVIDIA via OpenCL, half-throughput SIMD on AMD / Intel
                        GPUs; silently no-op on devices reporting fp16:0
                        (PoCL CPU-OpenCL, older GPUs without native fp16).
                        Typical: 1.5-2x speedup with small accuracy cost.
      --mnn-buffer      force MNN's OpenCL BUFFER memory mode. Default ON
                        because the shipped doc=mnn_n3d / fold_X_fp32.mnn
                        weights need BUFFER for the native Conv3DBufExecution
                        path; without it OpenCL falls through to a ~3300-op
                        geometry decomposition with multi-minute first-run
                        compile time. Redundant when the flag is already on.
      --mnn-image       opt OUT of BUFFER mode, force MNN's OpenCL IMAGE
                        memory mode. Useful only on driver/weight combos
                        where BUFFER's `conv_2d_buf` int kernel fails to
                        JIT-compile (older NVIDIA + legacy mnn_i8a int8
                        weights, CL build error -9999). Inference will be
                        slow on the shipped mnn_n3d weights.
      --trt-cache-dir P  TensorRT engine cache dir (default ~/.cache/korvex/trt).
                         Engines are GPU- and TRT-version-specific; cached on first run.
      --coreml-units U   CoreML compute target: all (default; CPU+GPU+ANE, Core ML
                         routes per op), cpune (CPU + Neural Engine only),
                         cpugpu (CPU + Metal GPU only), cpu (CPU only, debug).
      --coreml-cache-dir P  CoreML model-compile cache (default ~/.cache/korvex/coreml).
                         First-run compile of ONNX -> .mlmodelc takes ~10-30 s; cached after.
      --coreml-static-shapes 0|1  RequireStaticInputShapes for CoreML EP. Default 1;
                         pair with the fixed-shape ONNX bundle for best fusion. Set 0
                         when using the dynamic-shape ONNX (e.g. with --lowmem).
      --cudnn-max-workspace 0|1  CUDA EP: 0 picks small-workspace cuDNN algos.
                         Use 0 on tight-VRAM GPUs (e.g. 8 GB laptop cards) that
                         OOM at the default workspace ceiling. Default 1 (ORT default).
      --arena-extend power|same  CUDA EP arena_extend_strategy. `same` is
                         kSameAsRequested (grows the BFC arena by exactly what's
                         needed, less wasteful); default is kNextPowerOfTwo.
      --cudnn-algo default|heuristic|exhaustive  cuDNN algorithm search mode.
                         `heuristic` is the smallest-workspace option.
      --gpu-mem-limit N  CUDA EP gpu_mem_limit in bytes (suffix K/M/G accepted,
                         e.g. 6G). Default 0 = no explicit cap.
  -G, --gpu N|P:D     GPU device index (default 0 = auto, first GPU). Accepts:
                         N    : MNN backend -- 1-based index of an OpenCL device
                                across ALL platforms in clinfo order (every
                                platform, every device type; run --list-gpu for
                                the mapping). 0 = auto-pick the first GPU. ORT
                                backend -- CUDA device N (0-based).
                         P:D  : raw MNN platform P, device D (advanced). P is
                                MNN's post-swap platform order (NVIDIA/AMD first,
                                NOT clinfo order); D counts GPUs only. Prefer N.
                      With -c vulkan: N is 1-based over Vulkan devices (-G 1 =
                      GPU0 in `vulkaninfo --summary`), P:D uses D. --list-gpu
                      shows OpenCL devices only.
  -L, --list-gpu      List all OpenCL devices with their (1-based) -G index, then
                      exit (MNN/OpenCL build).
  -t, --thread N      CPU worker threads. Default 0 = auto = min(hardware_
                      concurrency, 32). MNN's CPU backend hard-caps its thread
                      pool at 32, so the auto value matches that ceiling.
                      Pass -t <N> to override; ignored for GPU backends.
      --no-arena      disable ORT's CPU memory arena + memory-pattern
                      optimizer. Default off (arena enabled). Saves ~16 GB
                      peak RSS on the 18-class network but adds ~1.5x to
                      wall time; use only on RAM-constrained hosts.
      --shuffle       enable JData _ArrayShuffle_=4 (byte-shuffle before
                      zlib) on TPM .jnii/.bnii output. Default OFF for
                      interop with readers that don't yet understand
                      _ArrayShuffle_ (current lumbra). When set, yields
                      1.5-2.5x smaller TPM files at no decode cost for
                      spec-compliant readers (korvex itself, future
                      lumbra).
      --lowmem        force the full low-memory preset (--no-arena +
                      -t auto-cap=8 + --cudnn-max-workspace 0 +
                      --gpu-mem-limit 6G + -P 192x192x128). The -P
                      shrink REQUIRES an ONNX exported with dynamic
                      spatial axes (tools/onnx_export/ default since
                      the dynamic_axes change); pass --lowmem to opt
                      in only when your weights support it. Without
                      --lowmem, auto-detect applies the SAFE SUBSET
                      (everything except -P) whenever available host
                      RAM is < 14 GB or free GPU VRAM is < 12 GB, so
                      out-of-the-box behavior never breaks inference.
                      Flags passed alongside --lowmem are NOT overridden.
      --tpm [0|1]     toggle TPM-mode output (default off). When on, the
                      file at `-o` is a 4D float32 tissue probability map of
                      shape (X, Y, Z, num_classes) -- softmax over the 18 fold-
                      averaged class logits -- INSTEAD of the discrete labelmap.
                      Use .nii.gz to gzip on save. Raw size ~3 GB; gzipped ~250 MB.
                      `--tpm` alone is equivalent to `--tpm 1`.
      --tpm-t T       softmax temperature for the TPM output (default 1.0).
                      T > 1 softens the distribution (more graded boundaries,
                      better-calibrated probabilities); T < 1 sharpens. Only
                      meaningful when --tpm is on.
      --upsample      save the output at the internal inference resolution
                      (target spacing, default 0.75 mm isotropic) instead
                      of the input file's grid. Skips the per-channel
                      trilinear back-resample, so a low-resolution input
                      (e.g. 64^3 @ 4 mm) yields a super-resolved
                      segmentation at ~341^3 @ 0.75 mm matching the network's
                      learned detail. Output is in canonical (Z,Y,X) RAS
                      orientation; the affine is rebuilt accordingly and the
                      result is un-cropped to the full canonical extent
                      (regions outside the nonzero head bbox are
                      background-filled). Works with --tpm and all -F formats.
  -P, --patch ZxYxX   sliding-window patch size, default 256x256x192 (matches
                      VELOR v0.3 plans). korvex tiles the resampled-to-target-
                      spacing volume with overlapping windows of this size;
                      each tile is exactly one network forward pass. Peak
                      working memory scales with this size cubed -- on tight
                      RAM (e.g. 32 GB hosts) try 192x192x128 or 128x128x96.
  -u, --spacing v     target isotropic spacing in mm, default 0.75 (VELOR v0.3 training).
  -C, --classes N|spm number of output classes (default 18 = VELOR v0.3).
                      Pass an integer to drive a non-VELOR model with N
                      output channels. Pass 'spm' to remap VELOR v0.3's
                      18 classes into SPM12's 6 TPM channels (GM, WM,
                      CSF, Bone, Soft, Air). Works with both labelmap
                      (argmax -> 0..5 in that order) and --tpm output
                      (4D float32 in spm12/tpm/TPM.nii channel order).
                      Anomalies (VELOR class 17) fold into GM.
  -v, --verbose       print progress (default ON; flag kept for backward
                      compat with older scripts -- already-verbose runs).
  -q, --quiet         suppress progress output. Warnings ([warn] ...) and
                      runtime errors still print. Useful for batch jobs that
                      capture stderr selectively.
  -h, --help

Examples
  # Default: single-fold (fold_0), CPU auto-detect, write 3D uint8 labels.
  korvex -i input.nii.gz -o labels.nii.gz

  # Full 5-fold ensemble with auto-download of any missing weights.
  korvex -i input.nii.gz -o labels.nii.gz -M 0,1,2,3,4 -v

  # Same on GPU (auto -> CUDA, falls back to CPU if it can't load).
  korvex -i input.nii.gz -o labels.nii.gz -M 0,1,2,3,4 -c cuda -v

  # Multi-GPU box: pick GPU 1 of N (check indices via `nvidia-smi`).
  korvex -i input.nii.gz -o labels.nii.gz -M 0:4 -c cuda -G 1

  # Tight-VRAM 8 GB consumer card: smaller patch + lean cuDNN options.
  korvex -i input.nii.gz -o labels.nii.gz -M 0:4 -c cuda \
          -P 192x192x128 --cudnn-max-workspace 0 --arena-extend same

  # Throttle CPU usage to 4 intra-op threads.
  korvex -i input.nii.gz -o labels.nii.gz -M 0:4 -c cpu -t 4

  # 4D tissue probability map output (float32 (X,Y,Z,18) instead of labels):
  korvex -i input.nii.gz -o tpm.nii.gz   -M 0:4 -c cuda --tpm

  # Same, with a softer (temperature-scaled) softmax for graded boundaries:
  korvex -i input.nii.gz -o tpm.nii.gz   -M 0:4 -c cuda --tpm --tpm-t 1.5

  # JNIfTI output (smaller on disk than .nii.gz; readable by lumbra):
  korvex -i input.nii.gz   -o labels.jnii -M 0:4 -F jnii
  korvex -i input.nii.gz   -o labels.bnii -M 0:4 -F bnii

  # JNIfTI input round-trip (use lumbra/quillet to make one first):
  korvex -i preproc.bnii   -o labels.bnii -M 0:4 -F bnii

  # TensorRT engine path (opt-in: heavy first-run engine build, fast thereafter):
  korvex -i input.nii.gz -o labels.nii.gz -M 0 -c tensorrt \
          --trt-cache-dir $HOME/.cache/korvex/trt

  # Mix shortcuts and explicit paths in --models:
  korvex -i input.nii.gz -o labels.nii.gz \
          -M 0,2,/abs/path/fold_4_fp16.onnx
)HELP";

}  // namespace

// Writes the help to stderr in three pieces: the text before the marker, the program name, then
// the rest of the text.
void print_help(const char* prog) {
  // Only the first occurrence is found, so any later "%s" is printed literally.
  const char* mark = std::strstr(kHelp, "%s");
  std::fwrite(kHelp, 1, static_cast<size_t>(mark - kHelp), stderr);
  std::fputs(prog, stderr);
  // The pointer moves past the two marker characters so the marker itself is not printed.
  std::fputs(mark + 2, stderr);
}

}  // namespace velor
