#!/usr/bin/python3
"""Volume files for the end-to-end tests, through nibabel.

write RAW NX NY NZ SPACING ORIENT OUT [DEGREES]: RAW holds float32 voxels of a canonical
  (RAS) grid, x fastest; OUT gets them in the axis codes ORIENT (e.g. LPS, PIR) as NIfTI-1
  (.nii, .nii.gz) or as JNIfTI text (.jnii, zlib + base64 payload), the affine turned by
  DEGREES about the superior axis when given (an oblique grid of the same voxels).
read IN REF RAW: IN (NIfTI-1) must have REF's affine and grid; RAW gets IN's voxels on the
  canonical grid as float32, x fastest, the channel (if any) slowest.
"""
import base64
import json
import sys
import zlib

import nibabel as nib
import numpy as np
from nibabel.orientations import axcodes2ornt, ornt_transform


def write(raw, nx, ny, nz, spacing, orient, out, degrees="0"):
    nx, ny, nz, s = int(nx), int(ny), int(nz), float(spacing)
    zyx = np.fromfile(raw, dtype="<f4").reshape(nz, ny, nx)
    affine = np.diag([s, s, s, 1.0])
    affine[:3, 3] = [-10.0, 7.5, 3.0]
    img = nib.Nifti1Image(np.ascontiguousarray(zyx.transpose(2, 1, 0)), affine)
    img = img.as_reoriented(ornt_transform(axcodes2ornt("RAS"), axcodes2ornt(tuple(orient))))
    if float(degrees):
        t = np.deg2rad(float(degrees))
        turn = np.eye(4)
        turn[:2, :2] = [[np.cos(t), -np.sin(t)], [np.sin(t), np.cos(t)]]
        img = nib.Nifti1Image(np.asanyarray(img.dataobj), turn @ img.affine)
    if out.lower().endswith(".jnii"):
        data = np.ascontiguousarray(np.asarray(img.dataobj, dtype="<f4"))
        doc = {
            "NIFTIHeader": {"Affine": img.affine[:3].tolist()},
            "NIFTIData": {
                "_ArrayType_": "single",
                "_ArraySize_": list(data.shape),
                "_ArrayZipType_": "zlib",
                "_ArrayZipData_": base64.b64encode(zlib.compress(data.tobytes())).decode(),
            },
        }
        with open(out, "w") as f:
            json.dump(doc, f)
    else:
        img.set_qform(img.affine, code=1)
        img.set_sform(img.affine, code=1)
        nib.save(img, out)


def read(path, ref, raw):
    img = nib.load(path)
    r = nib.load(ref) if not ref.lower().endswith(".jnii") else None
    ref_affine = r.affine if r is not None else np.array(json.load(open(ref))["NIFTIHeader"]["Affine"] + [[0, 0, 0, 1]])
    ref_shape = r.shape[:3] if r is not None else tuple(json.load(open(ref))["NIFTIData"]["_ArraySize_"])
    if not np.allclose(img.affine, ref_affine, atol=1e-4) or img.shape[:3] != tuple(ref_shape):
        sys.exit("orientation differs: %s %s vs %s %s" % (img.affine.tolist(), img.shape, ref_affine.tolist(), ref_shape))
    can = nib.as_closest_canonical(img)
    data = np.asarray(can.dataobj).astype("<f4")
    if data.ndim == 3:
        data = data[..., None]
    # (X, Y, Z, K) -> [k][z][y][x]
    np.ascontiguousarray(data.transpose(3, 2, 1, 0)).tofile(raw)
    print(img.get_data_dtype())


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "write":
        write(*sys.argv[2:10])
    elif cmd == "read":
        read(*sys.argv[2:5])
    else:
        sys.exit("unknown command " + cmd)
