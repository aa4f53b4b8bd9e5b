// Runs s3rver, an S3-compatible server, for the relay's object-store tests:
//   node server.js DIRECTORY BUCKET
// It listens on a free port of 127.0.0.1, creates BUCKET in DIRECTORY and prints one line,
// "listening on 127.0.0.1:PORT", once it serves. s3rver has no AbortMultipartUpload; the
// handler below adds it (DELETE /BUCKET/KEY?uploadId=ID), with the request checks s3rver makes
// for every SigV4 request, so that the relay's clean-up of abandoned uploads can be tested.
'use strict';

const fs = require('fs');
const path = require('path');
const S3rver = require('s3rver');
const S3Error = require('s3rver/lib/models/error');

const [directory, bucket] = process.argv.slice(2);
if (!directory || !bucket) {
  console.error('usage: node server.js DIRECTORY BUCKET');
  process.exit(2);
}

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory,
  configureBuckets: [{ name: bucket }],
});

async function abortMultipartUpload(ctx, next) {
  const match = /^\/([^/]+)\/(.+)$/.exec(ctx.path);
  if (ctx.method !== 'DELETE' || !match || !('uploadId' in ctx.query)) return next();
  const auth = ctx.get('authorization');
  if (!auth.startsWith('AWS4-HMAC-SHA256 ')) {
    throw new S3Error('AccessDenied', 'Access Denied');
  }
  if (!/^(UNSIGNED-PAYLOAD|[0-9a-f]{64})$/.test(ctx.get('x-amz-content-sha256'))) {
    throw new S3Error('InvalidRequest',
      'Missing required header for this request: x-amz-content-sha256');
  }
  const uploadId = String(ctx.query.uploadId);
  const uploads = server.store.getResourcePath(match[1], undefined, 'uploads');
  const dir = path.join(uploads, uploadId);
  if (!/^[0-9a-f]+$/.test(uploadId) || !fs.existsSync(dir)) {
    throw new S3Error('NoSuchUpload', 'The specified upload does not exist.',
      { UploadId: uploadId });
  }
  fs.rmSync(dir, { recursive: true, force: true });
  ctx.status = 204;
}
server.middleware.unshift(abortMultipartUpload);

server.run().then(
  (address) => console.log(`listening on 127.0.0.1:${address.port}`),
  (err) => {
    console.error(err);
    process.exit(1);
  },
);
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => server.close().then(() => process.exit(0), () => process.exit(0)));
}
