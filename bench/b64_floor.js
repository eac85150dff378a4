// Floor for base64 decoding: reads a file of base64 lines in 1 MiB steps,
// decodes each step up to its last line end with Buffer.from(..., 'base64')
// and writes the bytes.  node b64_floor.js IN OUT
// A step ends at a line end, so each holds whole lines; the input's lines hold
// whole groups of four characters (76-character lines), so no group is cut.
'use strict';
const fs = require('fs');
const [input, output] = process.argv.slice(2);
const fin = fs.openSync(input, 'r');
const fout = fs.openSync(output, 'w');
const buf = Buffer.alloc(1 << 20);
let carry = Buffer.alloc(0);
for (;;) {
  const n = fs.readSync(fin, buf, 0, buf.length, null);
  if (n === 0) break;
  const data = carry.length ? Buffer.concat([carry, buf.subarray(0, n)]) : buf.subarray(0, n);
  const cut = data.lastIndexOf(10) + 1;
  const out = Buffer.from(data.toString('latin1', 0, cut), 'base64');
  fs.writeSync(fout, out);
  carry = Buffer.from(data.subarray(cut));
}
if (carry.length) fs.writeSync(fout, Buffer.from(carry.toString('latin1'), 'base64'));
fs.closeSync(fout);
fs.closeSync(fin);
