// Starts the S3-compatible fake on 127.0.0.1: node --openssl-legacy-provider
// start.cjs <port> <directory>. Prints "listening <port>" once it accepts
// connections and runs until it is killed. The package's own command-line
// entry is not shipped, so the server is started through its library.
'use strict';

const S3rver = require('@20minutes/s3rver');

const [port, directory] = process.argv.slice(2);
if (!port || !directory) {
  console.error('usage: start.cjs <port> <directory>');
  process.exit(2);
}

new S3rver({ address: '127.0.0.1', port: Number(port), directory, silent: true })
  .run()
  .then((addr) => console.log(`listening ${addr.port}`))
  .catch((err) => {
    console.error(`s3rver: ${err.stack || err}`);
    process.exit(1);
  });
